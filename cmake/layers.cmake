# Each folder of src/ is one static library, zelvane_<folder>, and one test program, <folder>_test.

set(zelvane_rows "")
set(zelvane_libraries "")

function(zelvane_add_library folder)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS src/${folder}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  if(NOT sources)
    return()
  endif()
  add_library(zelvane_${folder} STATIC ${sources})
  target_include_directories(zelvane_${folder} PUBLIC src ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(zelvane_${folder} PUBLIC ${ARGN})
endfunction()

# Adds a row of folders on top of the rows declared so far.
function(zelvane_row)
  set(below ${zelvane_libraries})
  foreach(folder IN LISTS ARGN)
    zelvane_add_library(${folder} ${below})
    if(TARGET zelvane_${folder})
      list(PREPEND zelvane_libraries zelvane_${folder})
    endif()
  endforeach()
  list(JOIN ARGN "," row)
  set(zelvane_rows ${zelvane_rows} ${row} PARENT_SCOPE)
  set(zelvane_libraries ${zelvane_libraries} PARENT_SCOPE)
endfunction()

function(zelvane_uses folder)
  if(TARGET zelvane_${folder})
    target_link_libraries(zelvane_${folder} ${ARGN})
  endif()
endfunction()

function(zelvane_check_layers)
  add_custom_target(check_layers ALL
                    COMMAND ${PROJECT_SOURCE_DIR}/scripts/check-layers ${zelvane_rows} VERBATIM)
endfunction()

# Lets `#include "folder/Name.toml.inc"` stand for the text of src/folder/Name.toml.
function(zelvane_embed_documents)
  file(GLOB_RECURSE documents CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}/src src/*.toml)
  foreach(document IN LISTS documents)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS src/${document})
    file(READ src/${document} text)
    file(CONFIGURE OUTPUT generated/${document}.inc CONTENT "R\"document(@text@)document\"\n" @ONLY)
  endforeach()
endfunction()

function(zelvane_add_tests)
  find_package(GTest REQUIRED)
  zelvane_add_library(testing zelvane_base GTest::gmock)
  foreach(library IN LISTS zelvane_libraries)
    string(REPLACE "zelvane_" "" folder ${library})
    file(GLOB_RECURSE sources CONFIGURE_DEPENDS src/${folder}/*_test.cpp)
    if(sources)
      add_executable(${folder}_test ${sources})
      # Optimising test code costs minutes and shows nothing.
      target_compile_options(${folder}_test PRIVATE -O0)
      target_link_libraries(${folder}_test PRIVATE ${library} zelvane_testing
                            $<TARGET_PROPERTY:${library},LINK_LIBRARIES>)
      # The tests start their children through the keeper beside them, as the module does.
      add_dependencies(${folder}_test zelvane-keeper)
      add_test(NAME ${folder} COMMAND ${folder}_test --gtest_brief=1)
    endif()
  endforeach()
endfunction()
