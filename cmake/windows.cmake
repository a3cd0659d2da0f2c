# The Windows build (MinGW-w64, usually cross-built from Debian): a static
# executable that needs nothing but the system's own DLLs.
#
# nlohmann-json is header-only; its headers are copied out of the build
# machine's include directory alone, so that no other Linux header can reach
# the Windows build. libcurl and the header-only cpp-httplib come from
# CMAKE_PREFIX_PATH (see `make windows-deps`); GoogleTest is built from its
# sources.
set(TESSAROCK_HOST_INCLUDE /usr/include CACHE PATH "Where nlohmann/ is found")
set(TESSAROCK_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's sources")

if(MINGW)
  add_link_options(-static)
  # libcurl's package asks for zlib: the archive, not the DLL's import library.
  set(ZLIB_USE_STATIC_LIBS ON)
endif()

if(CMAKE_CROSSCOMPILING)
  set(_host_headers ${CMAKE_BINARY_DIR}/host-headers)
  file(COPY ${TESSAROCK_HOST_INCLUDE}/nlohmann DESTINATION ${_host_headers})
  add_library(nlohmann_json INTERFACE)
  target_include_directories(nlohmann_json SYSTEM INTERFACE ${_host_headers})
  add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)
else()
  find_package(nlohmann_json 3.10 REQUIRED)
endif()

if(TESSAROCK_TESTS)
  find_path(HTTPLIB_INCLUDE_DIR httplib.h PATH_SUFFIXES httplib REQUIRED)
  add_library(cpp_httplib INTERFACE)
  target_include_directories(cpp_httplib SYSTEM INTERFACE ${HTTPLIB_INCLUDE_DIR})
  # Windows 10 APIs; sockets from ws2_32.
  target_compile_definitions(cpp_httplib INTERFACE _WIN32_WINNT=0x0A00)
  target_link_libraries(cpp_httplib INTERFACE ws2_32)

  if(EXISTS ${TESSAROCK_GTEST_SOURCE}/CMakeLists.txt)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
    add_subdirectory(${TESSAROCK_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  else()
    find_package(GTest REQUIRED)
  endif()
  # Listing the tests runs the test programs, under the emulator when cross
  # building: leave that to CTest rather than the build.
  set(TEST_DISCOVERY_MODE DISCOVERY_MODE PRE_TEST)
endif()
