# Third-party libraries, installed by scripts/setup and never vendored. On Linux they come from
# Debian's packages; for Windows from the cross-built prefixes named by the toolchain file.
find_package(Threads REQUIRED)

find_path(NLOHMANN_JSON_INCLUDE nlohmann/json.hpp REQUIRED)
find_path(TL_EXPECTED_INCLUDE tl/expected.hpp REQUIRED)
add_library(tobrinel_headers INTERFACE)
target_include_directories(tobrinel_headers SYSTEM INTERFACE ${NLOHMANN_JSON_INCLUDE} ${TL_EXPECTED_INCLUDE})

find_package(ZLIB REQUIRED)

find_path(SQLITE3_INCLUDE sqlite3.h REQUIRED)
find_library(SQLITE3_LIBRARY NAMES sqlite3 REQUIRED)
add_library(tobrinel_sqlite3 INTERFACE)
target_include_directories(tobrinel_sqlite3 SYSTEM INTERFACE ${SQLITE3_INCLUDE})
target_link_libraries(tobrinel_sqlite3 INTERFACE ${SQLITE3_LIBRARY})

find_path(RE2_INCLUDE re2/re2.h REQUIRED)
find_library(RE2_LIBRARY NAMES re2 REQUIRED)
add_library(tobrinel_re2 INTERFACE)
target_include_directories(tobrinel_re2 SYSTEM INTERFACE ${RE2_INCLUDE})
target_link_libraries(tobrinel_re2 INTERFACE ${RE2_LIBRARY} Threads::Threads)

# HTTP: libcurl on Linux; WinHTTP (part of the OS) on Windows.
if(NOT WIN32)
  find_package(CURL REQUIRED)
endif()

# Boost (headers only: Asio and Beast) for the loopback HTTP servers of the tests.
find_path(BOOST_INCLUDE boost/beast.hpp REQUIRED)
add_library(tobrinel_boost INTERFACE)
target_include_directories(tobrinel_boost SYSTEM INTERFACE ${BOOST_INCLUDE})
target_compile_definitions(tobrinel_boost INTERFACE BOOST_ERROR_CODE_HEADER_ONLY BOOST_ASIO_NO_DEPRECATED)
if(WIN32)
  target_compile_definitions(tobrinel_boost INTERFACE _WIN32_WINNT=0x0A00)
  target_link_libraries(tobrinel_boost INTERFACE ws2_32 mswsock)
endif()

find_package(GTest REQUIRED)
if(NOT WIN32)
  find_package(benchmark QUIET)
  include(GoogleTest)
endif()

# QR codes (qrcodegen's C++ library).
find_path(QRCODEGEN_INCLUDE qrcodegen/qrcodegen.hpp REQUIRED)
find_library(QRCODEGEN_LIBRARY NAMES qrcodegencpp REQUIRED)
add_library(tobrinel_qrcodegen INTERFACE)
target_include_directories(tobrinel_qrcodegen SYSTEM INTERFACE ${QRCODEGEN_INCLUDE})
target_link_libraries(tobrinel_qrcodegen INTERFACE ${QRCODEGEN_LIBRARY})

# libsodium: Ed25519 keys and Base64. The Windows build links the static library, whose headers
# must then not ask for DLL imports; its random source lives in advapi32.
find_path(SODIUM_INCLUDE sodium.h REQUIRED)
find_library(SODIUM_LIBRARY NAMES sodium libsodium REQUIRED)
add_library(tobrinel_sodium INTERFACE)
target_include_directories(tobrinel_sodium SYSTEM INTERFACE ${SODIUM_INCLUDE})
target_link_libraries(tobrinel_sodium INTERFACE ${SODIUM_LIBRARY})
if(WIN32)
  target_compile_definitions(tobrinel_sodium INTERFACE SODIUM_STATIC=1)
  target_link_libraries(tobrinel_sodium INTERFACE advapi32)
endif()
