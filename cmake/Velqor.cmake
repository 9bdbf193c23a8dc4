# Shared build settings: warnings, sanitizers and the per-subsystem library helper.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

if(VELQOR_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(VELQOR_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT VELQOR_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VELQOR_SANITIZE must be '', 'address' or 'thread'")
endif()

if(VELQOR_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT VELQOR_SANITIZE STREQUAL "")
    message(FATAL_ERROR "VELQOR_BUILD_FUZZ needs clang and no VELQOR_SANITIZE (it brings its own)")
  endif()
  # Coverage feedback for every library the targets link; the fuzzer's main
  # comes in only at the targets' link step.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# velqor_warnings(target): warnings on for our own code only.
function(velqor_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
endfunction()

# velqor_library(name [DEPS libs...]): a static library from every .cpp in the
# calling folder, named velqor_<name>, with src/ on the include path.
function(velqor_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  # A program's entry point never goes into a library.
  list(FILTER sources EXCLUDE REGEX "/main\\.cpp$")
  if(NOT sources)
    # Headers only so far: still a target others can link to.
    add_library(velqor_${name} INTERFACE)
    target_include_directories(velqor_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(velqor_${name} INTERFACE ${ARG_DEPS} Threads::Threads)
    return()
  endif()
  add_library(velqor_${name} STATIC ${sources})
  target_include_directories(velqor_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(velqor_${name} PUBLIC ${ARG_DEPS} Threads::Threads)
  velqor_warnings(velqor_${name})
endfunction()

# velqor_unit_test(name DEPS libs...): a GoogleTest binary from every .cpp in the
# calling folder, registered with CTest.
function(velqor_unit_test name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()  # a test folder still being written
  endif()
  add_executable(unit_${name} ${sources})
  target_include_directories(unit_${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(unit_${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock velqor_test_main)
  velqor_warnings(unit_${name})
  gtest_discover_tests(unit_${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS unit)
endfunction()
