#include <sys/stat.h>
#include <zlib.h>
#include <zstd.h>

#include <random>

#include "base/process.h"
#include "base/text.h"
#include "testing/expect.h"
#include "testing/sandbox.h"
#include "update/archive.h"
#include "update/deflate64.h"
#include "update/installation.h"
#include "update/version.h"

namespace zelvane::update {
namespace {

using namespace zelvane::testing;
using namespace std::literals;

TEST(VersionTest, OrdersLooselyFormedVersions) {
  const std::string_view ascending[] = {
      "dev",         "0.7.4",         "0.7.5-1",   "0.7.5-alpha", "0.7.5-rc.2", "0.7.5-rc.2.1",
      "0.7.5-rc.10", "0.7.5-rc01",    "0.7.5-rc1", "0.7.5",       "0.7.5+0",    "0.7.5+1",
      "0.7.5+01",    "0.7.5+build-1", "0.7.5.1",   "0.7.10",      "0.8.x",      "v0.9",
      "1-beta",      " vV1 ",         "2.0.0",     "10"};
  for (const auto& left : ascending) {
    for (const auto& right : ascending) {
      EXPECT_EQ(is_newer_version(left, right), &left > &right) << left << " and " << right;
    }
  }
  for (const auto* same : {"1.2.3.0", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+a..b"}) {
    EXPECT_FALSE(is_newer_version(same, "1.2.3") || is_newer_version("1.2.3", same)) << same;
  }
}

struct ZipMember {
  std::string name;
  std::string content;
  std::uint32_t attributes = 0;
  int made_on = 3;
  int method = 0;
  std::string compressed = content;
};

std::string little_endian(std::uint64_t number, int size) {
  std::string bytes;
  for (; size > 0; --size, number >>= 8) bytes += static_cast<char>(number);
  return bytes;
}

// For what the real archivers refuse to write.
std::string make_zip(const std::vector<ZipMember>& members) {
  std::string zip;
  std::string directory;
  for (const ZipMember& member : members) {
    const auto crc =
        crc32_z(0, reinterpret_cast<const Bytef*>(member.content.data()), member.content.size());
    const auto common = little_endian(20, 4) + little_endian(member.method, 6) +
                        little_endian(crc, 4) + little_endian(member.compressed.size(), 4) +
                        little_endian(member.content.size(), 4) +
                        little_endian(member.name.size(), 4);
    directory += "PK\1\2" + little_endian(member.made_on << 8, 2) + common + little_endian(0, 6) +
                 little_endian(member.attributes, 4) + little_endian(zip.size(), 4) + member.name;
    zip += "PK\3\4" + common + member.name + member.compressed;
  }
  return zip + directory + "PK\5\6" + little_endian(0, 4) + little_endian(members.size(), 2) +
         little_endian(members.size(), 2) + little_endian(directory.size(), 4) +
         little_endian(zip.size(), 6);
}

class ArchiveTest : public ::testing::Test {
 protected:
  // Runs the script in a new folder, and returns the file "a.zip" or "a.tgz" that it leaves there.
  std::string pack(const std::string& script) {
    const auto run = must(run_process(
        {"bash",
         {"-ec", "rm -rf source; mkdir source; cd source;" + script + "; cat a.[zt]?? >../a"}},
        "", sandbox.context()));
    EXPECT_TRUE(run.status.success()) << script;
    return sandbox.read("a");
  }

  Result<void> extract(std::string_view bytes, std::string_view url = "") {
    fs::remove_all(out);
    fs::create_directory(out);
    return extract_update_archive(bytes, archive_format(bytes, url).value(), out);
  }

  static mode_t mode_of(const fs::path& path) {
    return static_cast<mode_t>(fs::status(path).permissions());
  }

  // Text, noise, and a repetition further back than deflate can reach.
  static std::string varied_content() {
    std::minstd_rand random;
    std::string noise;
    while (noise.size() < 50000) noise += static_cast<char>(random() >> 8);
    std::string text;
    while (text.size() < 50000) text += fmt::format("line {}\n", random() % 500);
    return noise + noise + text + std::string(3000, 'x');
  }

  Sandbox sandbox;
  fs::path out = sandbox.workspace() / "out";
};

TEST_F(ArchiveTest, TellsFormatsByContentThenByPath) {
  EXPECT_EQ(archive_format("PK\3\4.", "https://h/a.tgz"), ArchiveFormat::Zip);
  EXPECT_EQ(archive_format("\x1F\x8B", "https://h/a"), ArchiveFormat::TarGz);
  EXPECT_EQ(archive_format("<html>", "https://h/a.tar.gz?sig=1"), ArchiveFormat::TarGz);
  EXPECT_EQ(archive_format("PK\5\6", "https://h/a.zip#top"), ArchiveFormat::Zip);
  EXPECT_EQ(archive_format("\177ELF", "https://h/a.zip/app"), std::nullopt);
  EXPECT_EQ(archive_format("\177ELF", "https://h/get?file=app.tgz"), std::nullopt);
}

TEST_F(ArchiveTest, ReadsEveryZipMethodAndNoticesDamage) {
  const std::string content = varied_content();
  sandbox.write("content", content);
  std::string zstd(ZSTD_compressBound(content.size()), '\0');
  zstd.resize(ZSTD_compress(zstd.data(), zstd.size(), content.data(), content.size(), 1));

  std::map<std::string, std::string> archives = {
      {"zstd", make_zip({{"content", content, 0, 3, 93, zstd}})},
      {"zip64", pack("zip -qj -fz a.zip ../content")},
      {"streamed", pack("zip -qj - ../content | cat >a.zip")}};
  for (const auto* method :
       {"Copy", "Deflate", "Deflate64", "BZip2", "LZMA", "LZMA:eos=off", "XZ"}) {
    archives[method] = pack(fmt::format("7zz a -mm={} a.zip ../content", method));
  }
  for (auto& [method, zip] : archives) {
    SCOPED_TRACE(method);
    must(extract(zip));
    EXPECT_TRUE(sandbox.read("out/content") == content);
    EXPECT_THAT(error_of(extract(zip.substr(0, zip.size() - 9))).message(),
                StartsWith("invalid Zip archive: "));
    zip[zip.size() / 2] ^= 0x55;
    EXPECT_FALSE(extract(zip));
  }
}

TEST(Deflate64Test, ReadsStoredBlocksAndLongMatchesAndRefusesBadStreams) {
  // "ab" stored, then a fixed block with one match of 65538 bytes at distance 2.
  const auto stream =
      "\x00\x02\x00\xFD\xFF"
      "ab"
      "\x1B\xFD\xFF\x87\x00"s;
  const std::string output = must(decode_deflate64(stream, 65540));
  EXPECT_EQ(replace_all(output, "ab", "c"), std::string(32770, 'c'));

  EXPECT_FALSE(decode_deflate64(stream, 65539));
  EXPECT_FALSE(decode_deflate64(stream.substr(7), 65540)) << "a match before the start";
  for (std::size_t size = 0; size < stream.size(); ++size) {
    EXPECT_FALSE(decode_deflate64(stream.substr(0, size), 65540)) << size;
  }
}

TEST_F(ArchiveTest, RefusesZipMembersItCannotRead) {
  EXPECT_EQ(error_of(extract(pack("echo x >f; zip -q -P secret a.zip f"))).message(),
            "unsupported Zip archive: Password required to decrypt file");
  EXPECT_EQ(error_of(extract(make_zip({{"f", "x", 0, 3, 98}}))).message(),
            "unsupported Zip archive: Compression method not supported");
  EXPECT_EQ(error_of(extract(make_zip({{"f", "x", 0, 3, 0, "y"}}))).message(), "Invalid checksum");
}

TEST_F(ArchiveTest, SkipsZipNamesThatLeaveTheTreeAndTamesModes) {
  const mode_t previous_mask = umask(022);
  must(extract(make_zip({{"../escaped", "x"},
                         {sandbox.workspace() / "escaped", "x"},
                         {"escaped\0x"s, "x"},
                         {"locked/", "", 040555U << 16},
                         {"locked/../deep/er/plain", "x", 0100000U << 16},
                         {"setuid", "x", 0104777U << 16},
                         {"dos", "x", 1, 0}})));
  umask(previous_mask);

  EXPECT_FALSE(fs::exists("escaped") || fs::exists(out / "escaped"));
  for (const auto& [name, mode] : std::map<std::string, mode_t>{
           {"locked", 0755}, {"deep/er/plain", 0644}, {"setuid", 0777}, {"dos", 0444}}) {
    EXPECT_EQ(mode_of(out / name), mode) << name;
  }
}

TEST_F(ArchiveTest, UnpacksAZipsLinksAsLinksThatStayInside) {
  must(extract(
      pack("mkdir bin; echo x >bin/app-9; ln -s bin/app-9 app; zip -qy a.zip bin/app-9 app")));
  EXPECT_EQ(fs::read_symlink(out / "app"), "bin/app-9");
  EXPECT_EQ(sandbox.read("out/app"), "x\n");
  for (const auto& target : {"/etc"s, "../outside"s}) {
    EXPECT_THAT(error_of(extract(make_zip({{"link", target, 0120777U << 16}}))).message(),
                StartsWith("trying to unpack outside of destination path: "))
        << target;
  }
}

TEST_F(ArchiveTest, KeepsATarsModesTimesAndLinks) {
  std::string tar = pack(
      "mkdir lib; echo x >lib/é; chmod 4755 lib/é; touch -d @1000 lib/é; ln lib/é hard;"
      "ln -s ../hard lib/soft; tar --format=pax -czf ../t .; mv ../t a.tgz");
  must(extract(tar));
  EXPECT_EQ(mode_of(out / "lib/é"), 0755);
  EXPECT_EQ(modification_time_ns(out / "lib/é"), 1000'000'000'000);
  EXPECT_EQ(fs::read_symlink(out / "lib/soft"), "../hard");
  EXPECT_EQ(sandbox.read("out/lib/soft"), "x\n");

  tar[tar.size() - 5] ^= 1;
  for (const auto& damaged : {tar, tar.substr(0, 100), "<html>"s, pack("echo x | gzip >a.tgz")}) {
    EXPECT_THAT(error_of(extract(damaged, "a.tgz")).message(),
                StartsWith("failed to iterate over archive"));
  }
}

TEST_F(ArchiveTest, RefusesAHugeSparseFileBeforeReadingIt) {
  // Cut off behind the header, so that any reading would end in another error.
  const auto tar = pack("echo x >f; truncate -s 3G f; tar -Sc f | head -c 512 | gzip >a.tgz");
  EXPECT_EQ(error_of(extract(tar)).message(), "file is too large");
}

TEST_F(ArchiveTest, RefusesEveryWayOutOfATar) {
  for (const auto* script : {
           "touch f; tar -Pczf a.tgz --transform s,^,../, f",
           "touch f; tar -Pczf a.tgz $PWD/f",
           "ln -s /etc l; tar -czf a.tgz l",
           "mkdir d; ln -s ../../out d/l; tar -czf a.tgz d",
           "ln -s . here; ln -s .. l; tar -czf a.tgz here here/l",
           "touch f; ln f l; tar -Pczf a.tgz --transform s,^f,../a,RS f l",
           "mkdir d; ln -s .. d/up; ln -P d/up l; tar -czf a.tgz d l",
       }) {
    EXPECT_THAT(error_of(extract(pack(script))).message(),
                StartsWith("trying to unpack outside of destination path: "))
        << script;
  }
  must(extract(pack("ln -s . here; ln -s here/.. l; tar -czf a.tgz here l")));
  EXPECT_EQ(fs::canonical(out / "l"), fs::canonical(out));
}

TEST_F(ArchiveTest, InstallsLinksAsLinksAndNeverABrokenExecutable) {
  const fs::path executable = sandbox.write("app/run", "old");
  fs::permissions(executable, fs::perms::owner_all);
  const Installation installation(executable, *file_id(executable));
  const auto install = [&](const std::string& script) {
    must(installation.stage_archive(pack(script + "; tar -czf a.tgz *"), ArchiveFormat::TarGz));
    return installation.apply_archive();
  };
  for (const auto* script : {"touch f; mkdir run", "touch f; ln -s gone run", "touch f; mkfifo run",
                             "touch f; echo x >update_download.tmp; ln -s update_download.tmp run",
                             "touch f; echo bin/real >run",
                             "touch f; mkdir bin; echo text >bin/real; ln -s bin/real run",
                             "touch f; mkdir bin; printf 'ELF' >bin/real; ln -s bin/real run"}) {
    EXPECT_FALSE(install(script)) << script;
    EXPECT_FALSE(fs::exists("app/f"));
  }
  // Without the executable at its top level, it would change all but the program.
  EXPECT_FALSE(install("mkdir real; touch real/f; ln -s real alias"));
  EXPECT_FALSE(fs::exists("app/alias") || fs::exists("app/real"));
  must(install("printf '#!/bin/sh' >run; mkdir real; touch real/f; ln -s real alias"));
  EXPECT_TRUE(fs::is_symlink("app/alias") && fs::exists("app/real/f"));
  EXPECT_EQ(sandbox.read("app/run"), "#!/bin/sh");
  EXPECT_EQ(sandbox.read("app/run.old"), "old");
  must(install("mkdir bin; cp /bin/true bin/run-9; ln -s bin/run-9 run"));
  EXPECT_EQ(fs::read_symlink("app/run"), "bin/run-9");
  EXPECT_TRUE(sandbox.read("app/run").starts_with("\177ELF"));
  EXPECT_EQ(fs::status("app/run").permissions(), fs::perms::owner_all);
}

TEST_F(ArchiveTest, AnArchiveCannotReachTheStagedFiles) {
  const fs::path executable = sandbox.write("app/run", "old");
  fs::permissions(executable, fs::perms::owner_all);
  const Installation installation(executable, *file_id(executable));
  must(installation.stage_archive(
      pack("printf '#!/bin/sh' >run; mkdir update_extract_tmp; ln -s gone update_extract_tmp/run;"
           "tar -czf a.tgz *"),
      ArchiveFormat::TarGz));
  must(installation.apply_archive());
  EXPECT_EQ(sandbox.read("app/run"), "#!/bin/sh");
}

TEST_F(ArchiveTest, ARunningBackupDoesNotRemoveItself) {
  const fs::path executable = sandbox.write("app/run.old", "old");
  Installation(executable, *file_id(executable)).remove_backups();
  EXPECT_TRUE(fs::exists(executable));
}

}  // namespace
}  // namespace zelvane::update
