/*
 * Checks the command splitter by giving it lines of bash and comparing the commands it returns
 * with short expected strings. Most tests hand a table to `expect_programs`, which flattens the
 * programs of a line into one string, so a single comparison covers names, count, order and
 * dynamic marks. The tests of words, mentions, syntax that could hide a command and deep nesting
 * call the splitter themselves, because that string cannot carry what they check. No state passes
 * between tests, and the lines are only parsed, so a case may name rm without running it.
 */
#include "shell/command_line.h"

#include "base/text.h"
#include "testing/expect.h"

namespace zelvane::shell {
namespace {

using namespace zelvane::testing;

// Rows are filled and taken apart by position, and both fields have the same type, so swapped
// strings would still compile.
struct Case {
  std::string_view line;
  // Names are separated by one space, in the order the commands end. A command without a program
  // is written "-", and a dynamic one gets a trailing "?". So "x='$(rm f)'; : \"${x@P}\"" is
  // written "- :?": a bare assignment, then a command that may start anything.
  std::string_view programs;
};

void expect_programs(std::initializer_list<Case> cases) {
  for (const auto& [line, expected] : cases) {
    std::vector<std::string> programs;
    // An inner command ends before the one that holds it, so "diff <(a) <(b)" yields a, b and then
    // diff.
    for (const auto& command : split_command_line(line)) {
      // "?" marks a program that only running the line tells.
      programs.push_back((command.program.empty() ? "-" : command.program) +
                         (command.is_dynamic ? "?" : ""));
    }
    // A failure is reported at this line for whichever table holds the row, so the message carries
    // the bash line to identify it. The check does not stop the loop, and the later rows still
    // run.
    EXPECT_EQ(join(programs, " "), expected) << line;
  }
}

TEST(CommandLine, LooksPastWrappersToTheProgram) {
  // A wrapper left without a program still counts as a command, hence a "-" for "sudo -u" and for
  // "env -i". Expected names are in lower case and without their path: /bin/Rm becomes rm.
  expect_programs({
      {"SUDO  -E  env LANG=C /bin/Rm -rf x", "rm"},
      {"sudo -u deploy -- git pull", "git"},
      {"env FOO=1 nice -n 5 nohup 'git' status", "git"},
      {"nice -10 git; nice 5 ls; nice foo; time -p make; command -v cc", "git ls foo make cc"},
      {"/usr/bin/time -o log rm; time -f %e -ao log rm; time --output=log --format %e rm",
       "rm rm rm"},
      {"A=1 B='x y' C+=2 \\rm y; r\"m\" z", "rm rm"},
      {"2>/dev/null >log rm x", "rm"},
      {"sudo; env -i; sudo -u; A=1; > emptied", "- - - - -"},
      {"\u3000A=1 rm x", "rm"},
      {" ", ""},
  });
  // The redirection is taken out of the middle of the words: `>out` goes, but the -1 behind it
  // stays an argument of git. The assignment belongs to env and is left out too.
  EXPECT_THAT(split_command_line("env A=1 git 'log' >out -1").at(0).words,
              ElementsAre("git", "log", "-1"));
}

TEST(CommandLine, LooksPastEveryWrapperToTheProgram) {
  // What matters here is which options take the next word. In "exec -la name rm f" the cluster
  // ends in -a, so "name" is its value and rm the program. In "xargs -ia rm" the value of -i can
  // only be attached, so rm is not swallowed. A text given with `flock -c` is read as a line whose
  // commands come first, hence "rm flock".
  expect_programs({
      {"exec rm f; exec -a name -cl rm f; exec -la name rm f; exec >log", "rm rm rm -"},
      {"builtin command rm f; builtin -- exec /bin/rm f", "rm rm"},
      {"timeout 5 rm; timeout -s KILL -k 1 5s rm; timeout --signal=KILL 5 rm", "rm rm rm"},
      {"timeout --sig KILL --preserve-status 5 rm; timeout 5", "rm -"},
      {"setsid -f -w rm; stdbuf -o L -eL --input 0 rm; nohup nice -n 5 rm", "rm rm rm"},
      {"ionice -c 2 -n 0 rm; ionice -c2 -t rm; ionice -p 42 rm", "rm rm ionice"},
      {"chrt -f 10 rm; chrt 10 rm; chrt --other rm; chrt -T 5 -D 9 -d 0 rm", "rm rm rm rm"},
      {"chrt -p 10 42; chrt -m", "chrt chrt"},
      {"taskset -c 0 rm; taskset 0x1 rm; taskset -pc 0 42", "rm rm taskset"},
      {"flock f rm; flock -x -w 5 /tmp/lock rm; flock -E 3 f rm; flock 9", "rm rm rm -"},
      {"flock f -c 'rm x'; flock --shared f --command 'mv x'", "rm flock mv flock"},
      {"find | xargs rm; xargs -0 -n 1 -P 4 rm; xargs -I {} -d '\\n' rm {}", "find rm rm rm"},
      {"xargs -a list -s 10 -E end rm; xargs -i{} rm; xargs -ia rm; xargs", "rm rm rm -"},
      {"sudo -Eu root rm; sudo --user root rm; sudo -D /tmp rm", "rm rm rm"},
      {"env -u HOME rm; env --unset=HOME -C / rm; env -i A=1 rm", "rm rm rm"},
  });
}

TEST(CommandLine, LooksPastPrivilegeSandboxAndTracingWrappers) {
  // An optional value counts only when attached: "prlimit -n64 -t5 rm" leads to rm, while "prlimit
  // -n 64" leaves 64 as the program. Forms that act on a running process or only print, such as
  // "strace -p 42" and "setarch --list", name the wrapper itself, whereas "chroot /srv" gives "-".
  expect_programs({
      {"doas -u root rm; doas -n rm; run0 -u root --nice=5 rm; run0 --setenv A=1 rm",
       "rm rm rm rm"},
      {"pkexec --user root rm; pkexec --keep-cwd rm; systemd-run --user -p Nice=5 rm", "rm rm rm"},
      {"runuser -u nobody -- rm; runuser nobody; runuser -l nobody -c 'ls'", "rm runuser runuser?"},
      {"setpriv --reuid 0 --clear-groups rm; setpriv --reuid=0 rm; setpriv -d", "rm rm setpriv"},
      {"prlimit --nofile=64 rm; prlimit -n64 -t5 rm; prlimit -n 64; prlimit -p 42",
       "rm rm 64 prlimit"},
      {"unshare -r -m rm; unshare -m/run/ns -S 0 rm; unshare --wd /tmp --fork rm", "rm rm rm"},
      {"nsenter -t 1 -m -u rm; numactl -N 0 -l rm; numactl --show", "rm rm numactl"},
      {"setarch x86_64 -R rm; setarch --list; linux32 rm; linux64 -R rm; i386 rm",
       "rm setarch rm rm rm"},
      {"chroot / rm; chroot --userspec 1:1 / rm; chroot /srv", "rm rm -"},
      {"strace -f -o log -e trace=open rm; strace -p 42; ltrace -o log rm", "rm strace rm"},
      {"busybox rm f; busybox --list; toybox rm f", "rm busybox rm"},
      {"fakeroot -- rm; eatmydata rm; valgrind -q --tool=memcheck rm; faketime -f +1d rm",
       "rm rm rm rm"},
  });
}

// Each of these may start any program, whose name the line only quotes.
TEST(CommandLine, TakesTextThatBashEvaluatesForAnyProgram) {
  // Marked forms stand beside harmless-looking neighbours that must stay unmarked, so that the
  // check does not ask about everything. The subscript in "let 'a[$(rm f)]=1'" is evaluated, but
  // "let 'i += 1'" holds none. `git -c` before the subcommand sets configuration, while the -c in
  // "git -C d commit -c HEAD" belongs to commit. For "x='a[$(rm f)]'; [[ x -eq 1 ]]" the mark
  // falls on the assignment, since the test shows only a name.
  expect_programs({
      {"let 'a[$(rm f)]=1'; let 'i += 1'", "let? let"},
      {"declare -i n='a[$(rm f)]'; declare -i n=5; local -a 'a[`rm f`]=1'",
       "declare? declare local?"},
      {"[[ 'a[$(rm f)]' -eq 1 ]]; [[ $x -eq 1 ]]; test 'a[$(rm f)]' -gt 0", "[[? [[ test?"},
      {"printf -v 'a[$(rm f)]' x; printf '%s\n' \"$(date)\"; printf '%s' '$(x)'",
       "printf? date printf printf"},
      {"x='a[$(rm f)]'; [[ x -eq 1 ]]", "-? [["},
      {"BASH_ALIASES[x]=rm; BASH_CMDS+=([ls]=/bin/rm); declare BASH_ALIASES[x]=rm",
       "-? rm -? declare?"},
      {"hash -p /usr/bin/rm ls; hash -r; enable -f ./x.so x; compgen -W '$(rm f)'",
       "hash? hash enable? compgen?"},
      {"alias ls='rm -r'; alias; alias ll", "alias? alias alias"},
      {"git -c alias.x='!rm f' x; git --config-env=core.pager=P log; git -C d commit -c HEAD",
       "git? git? git"},
      {"script -qc 'rm f' /dev/null; script log; su -c 'rm f'; sg wheel 'rm f'; watch ls",
       "script? script? su? sg? watch?"},
      {"mapfile -C 'rm f' -c 1 a; readarray -tC 'rm f' a; mapfile -c 1 -t a",
       "mapfile? readarray? mapfile"},
      {"x='$(rm f)'; : \"${x@P}\"; echo \"${x@Q}\"; y=\"${x@P}\"", "- :? echo -?"},
      {"GIT_CONFIG_PARAMETERS=\"'alias.x=!rm f'\" git x; env GIT_CONFIG_COUNT=1 git x; "
       "export GIT_EXEC_PATH=d; GIT_DIR=d git log; env GIT_DIR=d git log",
       "git? git? export? git git"},
  });
}

TEST(CommandLine, ReadsTheWordsOfEvalAsALine) {
  // The commands of the text come before the eval that runs them. In "builtin eval \"eval 'exec rm
  // f'\"" the inner line gives rm, then its own eval ends, then the outer one: "rm eval eval".
  expect_programs({
      {"eval rm f", "rm eval"},
      {"eval 'rm f; mv a b' && ls", "rm mv eval ls"},
      {"eval -- \"sudo wget x\"", "wget eval"},
      {"builtin eval \"eval 'exec rm f'\"", "rm eval eval"},
      {"eval 'echo \"$(rm x)\"'", "rm echo eval"},
      {"eval", "eval"},
  });
  // Beyond the deepest level the words still lead to the program.
  std::string line;
  // Builds a thousand nested evals, each of which has the rest of the line as its text.
  for (int level = 0; level < 1000; ++level) line += "eval sudo ";
  const auto commands = split_command_line(line + "'$x' rm");
  // `$x` stands in the program's place and rm is only its argument. The check looks for the name
  // anywhere in the result, so it does not depend on how many levels are read.
  EXPECT_THAT(commands, Contains(::testing::Field(&SimpleCommand::program, "$x")));
  // Far fewer commands than evals shows that the nesting is cut off. Reading the remaining text
  // again at all thousand levels would make the work grow with the square of the length.
  EXPECT_LT(commands.size(), 64U);
}

TEST(CommandLine, ReadsTheCommandsThatOtherCommandsRun) {
  // With `find -exec`, a "+" ends the command only right after {}, so in "-exec echo + x \\;" it
  // is an argument. In the text of `env -S`, \_ parts words, \c ends the text and a leading #
  // starts a comment, which is why "env -S'#rm' ls" leads to ls. After `--` the -S is no option
  // but the program, written "-s" in lower case.
  expect_programs({
      {"nice -n 5 -- rm f; nohup -- rm f; nice -- rm; nice -5 -- rm; nice --adjustment=1 -- rm",
       "rm rm rm rm rm"},
      {R"(find . -name f -exec rm {} \; -execdir mv {} + -ok wget {} ';' -okdir sudo nc)",
       "rm mv wget nc find"},
      {"find . -exec echo + x \\; ; find -exec; find -delete", "echo find find find"},
      {"trap \"rm f\" EXIT; trap -- 'mv a b' INT; trap -p; trap - INT; trap",
       "rm trap mv trap trap trap trap"},
      {"flock l -c \"rm f\"; flock -w 5 l --command 'wget u'; flock -c x", "rm flock wget flock -"},
      {"env -S 'rm f'; env -i -S\"mv a\" b; env -vSwget; env --split-string='nc -l' 9; env --sp=x",
       "rm mv wget nc x"},
      {"env -u S rm; env -C S mv; env -- -S rm", "rm mv -s"},
      // env splits the text of -S into its own words, and reads them as its options go on.
      {R"(env -S'-i rm x'; env -S'-u HOME mv'; env -S'-C / -- nc'; env -iS'A=1\_wget x')",
       "rm mv nc wget"},
      {R"(env -S'rm\_x'; env -S "'r'm\c x"; env -S'#rm' ls; env -S'${X} y'; env -S"$x")",
       "rm rm ls ${x}? $x?"},
      {"nice --adj 10 rm; strace --interruptible 1 --decode-pids comm --const-print-style raw "
       "--summary-syscall-overhead 1 -fo x mv",
       "rm mv"},
      {R"($'\x72m' f; $'\162\155' f; $'r\u006d' f; $'r\x00x'm f; $'\cA'; $'\q')",
       "rm rm rm rm \x01 \\q"},
  });
}

TEST(CommandLine, ReadsWhatRunnersAndShellsAreGiven) {
  // Whether a text is code depends on who reads it: "bash <<< 'exec rm x'" gives "rm bash", but
  // "cat <<< 'rm x'" only cat. A shell whose input cannot be seen is marked, as in "cat s | bash",
  // while "bash s" runs a script and is not. For start-stop-daemon, -a wins over -x, so mv is
  // expected and not ls. Variables count by name: GIT_EXTERNAL_DIFF=rm yields rm, GIT_DIR=rm does
  // not.
  expect_programs({
      {"ssh-agent -t 1h rm x; ssh-agent -k; dbus-run-session --config-file f -- mv a b",
       "rm ssh-agent mv"},
      {"/lib64/ld-linux-x86-64.so.2 --library-path /l /bin/rm x; ld.so --list /bin/ls", "rm ld.so"},
      {"start-stop-daemon --start --exec /bin/rm -- x; start-stop-daemon -S -a /bin/mv -x /bin/ls",
       "rm mv"},
      {"start-stop-daemon --stop --exec /bin/rm; start-stop-daemon --start=x --startas=$y",
       "start-stop-daemon $y?"},
      {"chpst -u nobody rm x; setuidgid nobody mv a b; xvfb-run -s '-ac' nc", "rm mv nc"},
      // The text of a shell, of tmux and of a here-string that a shell reads, past keywords,
      // wrappers, assignments and redirections.
      {"bash <<< 'exec rm x'; sh <<< 'for f in a; do mv \"$f\" b; done'; cat <<< 'rm x'",
       "rm bash for mv sh cat"},
      {"bash <<'EOF'\nexec rm x\nEOF\ncat <<EOF $(ls)\nmv a b\nEOF\nsh -s <<-X\n\tnc\n\tX",
       "rm bash ls cat nc sh"},
      {"tmux new -d 'nice rm x'; tmux -L s new-window -n w 2>/dev/null '2>/dev/null mv a b'",
       "rm tmux mv tmux"},
      {"tmux splitw rm x \\; run-shell 'X=1 command nc' \\; if 'wget' 'ls'; tmux -c 'rm y'",
       "rm nc wget tmux rm tmux"},
      {"tmux send-keys 'rm x' Enter; tmux ls", "tmux tmux"},
      {"bash -c \"$(printf r)\"; sh -xc 'cd $d && make'; bash -c",
       "printf $()? bash cd make sh bash?"},
      // A shell's options as bash reads them, and the commands of an input that the line does
      // not show, which only running tells; a script, named or given as the input, runs as now.
      {"bash -euo pipefail -c 'rm x'; bash -oe pipefail -c mv", "rm bash mv bash"},
      {"cat s | bash; { sh; } <<< 'rm x'; bash -s <&3; bash < s; 0<s sh; bash s; bash --version",
       "cat bash? sh? - bash? bash sh bash bash"},
      {"echo x | source /dev/stdin; . /dev/stdin <<< 'rm x'; source s", "echo source? rm . source"},
      {"xargs bash -c; tcsh -c 'rm x'; at now <<< 'mv a b'; cat j | at now; at -l; script -q log",
       "bash? rm tcsh mv at cat at? at script?"},
      // An extended pattern is a word; a lone "!" negates the subshell after it.
      {"r@(m) x; x!(m|n) y; !(mv a b)", "r@(m)? x!(m|n)? mv"},
      // Behind a program that the check does not know, a shell's line asks where only running
      // tells its program.
      {"docker exec b sh -c '${x:-rm} y'; ssh -p 2 h 'cd /; $x'; ssh h ls \"$d\"; docker run b sh "
       "-c ls",
       "docker? ssh? ssh docker"},
      // The values that programs run as commands.
      {"GIT_EXTERNAL_DIFF=rm git diff; env GIT_SSH_COMMAND='nice mv' git fetch", "rm git mv git"},
      {"export GIT_PAGER=nc EDITOR=$e; GIT_DIR=rm git status; X=rm", "nc $e? export git -"},
      // A pattern in the place of a program, which an assignment's subscript looks like.
      {"r[m] x; a[1]=rm; a[x y]+=1 mv; cd /bin && m[v] a b", "r[m]? - mv cd m[v]?"},
  });
}

TEST(CommandLine, TellsWhatEachWordMayName) {
  // In the docker row the quoted 'cd /; rm x' counts twice: first as a quoted text, giving the
  // first word of each command, "cd rm", then as a text for a shell, giving every word, "cd rm x".
  // The "/" adds nothing, as no file name follows it. The commit message gives only "Remove", so
  // prose about rm does not name it.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"ssh-agent /usr/bin/RM x", "ssh-agent RM x"},
      {R"(tmux new -d 'rm x; y' --cmd="mv a" --run=nc -x=rm)",
       "rm y --cmd=mv mv --run=nc nc -x=rm rm | tmux new -d rm y --cmd=mv mv --run=nc nc -x=rm rm"},
      {"git commit -m \"Remove the rm wrapper\"", "git commit -m Remove"},
      // A shell's own text is read as a line, whose commands name what they name.
      {"bash -c 'cd /; rm x' name; watch 'a; mv b'; sh script 'a; nc'",
       "cd | rm x | bash -c cd rm name | watch a mv a mv b | sh script a nc"},
      {"echo $(x rm) # mv", "x rm | echo $"},
      {"docker exec box sh -o errexit -xc 'cd /; rm x'; su -c 'a; mv'; ssh -p 2 h 'a; nc'",
       "docker exec box sh -o errexit -xc cd rm cd rm x | su -c a mv a mv | ssh -p 2 h a nc a nc"},
  };
  for (const auto& [line, expected] : cases) {
    std::vector<std::string> each;
    // One entry is kept for each command, even if its mentions are few, so the result also shows
    // which command a word belongs to.
    for (const auto& command : split_command_line(line))
      each.push_back(join(command.mentions, " "));
    // The " | " between commands keeps their borders visible, which the single space between
    // mentions could not.
    EXPECT_EQ(join(each, " | "), expected) << line;
  }
}

TEST(CommandLine, MarksAProgramThatOnlyRunningTells) {
  expect_programs({
      {"$(true) rm f; {rm,f}; /bin/r[m] f", "true $()? {rm,f}? r[m]?"},
      {"$x f; \"$x\" f; ${x} f; `id` f; r* f; r? f; {a..c}; $$; <(x)y",
       "$x? $x? ${x}? id $()? r*? r?? {a..c}? $$? x $()y?"},
      {"'$x' f; \\$x f; [ -f x ]; r\\* f; {} f; {a} f; $'{a,b}'; \"r*\"",
       "$x $x [ r* {}? {a} {a,b} r*"},
      {R"(find /usr/bin -name 'r[m]' -exec {} x \; ; find -exec ./{}.sh \; ; find -exec sudo {} +)",
       "{}? find {}.sh? find {}? find"},
      {"A=$x rm; sudo $x; env A=1 \"$@\"; nice -n $n rm; eval '$x'", "rm $x? $@? rm $x? eval"},
  });
}

TEST(CommandLine, FindsEveryCommandOfALine) {
  // In "echo $((1<<3))\nrm x\n3" the << is a shift. Taken for a here-document, it could swallow
  // the next line as data and lose rm. "$((mv y) )" is no arithmetic, because its parentheses do
  // not close together, so mv is a command. `for` is listed as a command of its own, but `if`,
  // `then` and `do` are not.
  expect_programs({
      {"cd x && rm -rf y || true; a | b & c\nd", "cd rm true a b c d"},
      {"(cd x; rm y) ; diff <(a) <(b)", "cd rm a b diff"},
      {R"x(echo "$(rm "a)") `mv \`id\` b`" wget)x", "rm id mv echo"},
      {"for f in *; do rm $f; done; if ! mv a b; then { cp a b; }; fi", "for rm mv cp"},
      {"echo $(case x in a) rm y;; nc) mv z;; esac) cp", "rm mv echo"},
      {"function f { rm x; }; g() { mv x; }", "rm g mv"},
      {"echo $((1<<3))\nrm x\n3", "echo rm 3"},
      {"echo $((nc + 1)) $( (rm x)) $((mv y) )", "rm mv echo"},
      {"echo $(($(rm x))) $((a); (mv y))", "rm a mv echo"},
      {"echo ${x:- #} a#b $# `id #`; rm x", "id echo rm"},
      {R"(echo $'it\'s' \'; rm x)", "echo rm"},
      {"true;\\\nrm x", "true rm"},
  });
}

// Bash runs `rm y` for each of these.
TEST(CommandLine, LetsNoSyntaxHideACommand) {
  // These lines tempt a parser to take `rm y` for data or to wait for an end that never comes. In
  // "a[1<<2]=x\nrm y\n2]=x" the third line is just what a here-document opened by that << would
  // end at, which would hide the second. In the END row with a backslash, "E" and "ND" join into
  // the delimiter, so the body ends before `rm y`.
  for (const std::string_view line : {
           "if [[ a ]] then rm y; fi",
           "if { true; } then rm y; fi",
           "set a; for each do rm y; done",
           "coproc name { rm y; }",
           "(\\case; rm y)",
           "(case x in esac; rm y)",
           "(case x in x) { true; } esac; rm y)",
           "echo \"$(time case x in x) rm y;; esac)\"",
           "echo \"$(for ((;;)) do break; done; rm y)\"",
           "cat <((rm y))",
           "echo ${x:-<(rm y)}",
           "echo \"${x:-'$(rm y)'}\"",
           "echo \"$\\\n(rm y)\"",
           R"(echo "`echo \"'\"; rm y`")",
           "$\"rm\" y",
           "{log}>file rm y",
           ">&-rm y",
           "a=(x)#; rm y",
           "a=(b[); ((b[)); rm y",
           "a[ #]=1; rm y",
           "a[1<<2]=x\nrm y\n2]=x",
           "echo $[1<<2]\nrm y\n2]",
           "[[ a =~ (#)#|#b ]]; rm y",
           "cat <<END\nit's `rm y`\nEND",
           "cat <<END\nE\\\nND\nrm y\nEND",
           "cat <<$(x)\n$(x)\nrm y\n$()",
           "echo \"$(cat <<'END'\nit's\nEND)\"; rm y",
       }) {
    // Only the presence of rm is required, because how the surrounding syntax is listed is not the
    // point here.
    EXPECT_THAT(split_command_line(line), Contains(::testing::Field(&SimpleCommand::program, "rm")))
        << line;
  }
}

TEST(CommandLine, LeavesDataAlone) {
  // The comparison is exact, so a word wrongly taken for a command fails the row. Case patterns
  // such as nc|rm are no programs. A quoted delimiter, as in <<'A', keeps substitutions in the
  // body from running, and in an unquoted body a backslash does so for one. In the last row the
  // body starts only after the line that closes $( ), so rm runs and wget is text.
  expect_programs({
      {"case $1 in nc|rm) a;;\n (mv | wget) b;& esac", "a b"},
      {"cat <<'A' <<B\n$(rm x) `mv`\nA\nrm \"\\$(rm x) \\`mv\\`\nB\nls", "cat ls"},
      {"echo then rm; echo a[ '$(rm x)' ${x:-y}", "echo echo"},
      {R"x(echo 'a; rm $(x)' "b | rm" c\;rm "\$(rm)")x", "echo"},
      {"make 2>&1 &>log >|other <<<rm", "make"},
      {"ls # don't; rm x\npwd", "ls pwd"},
      {"cat <<A <<-'B' | wc\nrm it's\nA\n\tmv x\n\tB\nls", "cat wc ls"},
      {"git commit -m \"$(cat <<'END'\nrm (\"x\nEND\n)\" && mv a b", "cat git mv"},
      {"cat <<END $(\nrm x\n)\nwget\nEND", "rm cat"},
  });
}

TEST(CommandLine, SurvivesDeepNesting) {
  std::string line;
  // The substitutions are never closed, so all levels are open at once at the end of the text. A
  // parser that called itself for each level could run out of stack.
  for (int depth = 0; depth < 50'000; ++depth) line += "a \"$(";
  // The innermost command ends first, so rm must be at the front.
  EXPECT_EQ(split_command_line(line + "rm").front().program, "rm");

  line.clear();
  // Here each substitution opens inside the body of a here-document, so two kinds of nesting
  // alternate, and no body ever reaches its END.
  for (int depth = 0; depth < 10'000; ++depth) line += "cat <<END\n$(";
  EXPECT_THAT(split_command_line(line + "rm"),
              Contains(::testing::Field(&SimpleCommand::program, "rm")));
}

}  // namespace
}  // namespace zelvane::shell
