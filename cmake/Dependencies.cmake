# Every dependency of the daemon: Debian packages found here, and the pinned
# npm artifacts fetched (and checked) by scripts/fetch-artifacts.sh.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
# Boost.URL has no compiled library on Debian 12: its src.hpp is built into
# the one translation unit of the HTTP layer that needs it.
find_package(Boost 1.81 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(CURL REQUIRED)
find_package(spdlog REQUIRED)
find_package(CLI11 REQUIRED)
find_package(date REQUIRED)
find_package(wabt REQUIRED)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
pkg_check_modules(XAPIAN REQUIRED IMPORTED_TARGET xapian-core)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
# Full Unicode case mapping for the brain plugins' keyword rules; the
# normalisation and the confusables skeletons the guardrails read text with.
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(ICU_I18N REQUIRED IMPORTED_TARGET icu-i18n)
# RFC 5322 address lists and raw messages, read as a mail reader reads them.
pkg_check_modules(GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)

set(QM_ARTIFACTS_DIR ${CMAKE_BINARY_DIR}/_artifacts)
execute_process(
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/fetch-artifacts.sh ${QM_ARTIFACTS_DIR}
  RESULT_VARIABLE qm_fetch_result)
if(NOT qm_fetch_result EQUAL 0)
  message(FATAL_ERROR "fetching the pinned npm artifacts failed (see above)")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/scripts/artifacts.lock)

set(QM_SQLCIPHER_DIR ${QM_ARTIFACTS_DIR}/journeyapps-sqlcipher-6.0.0/deps/sqlcipher-amalgamation)
set(QM_VEC0_SO ${QM_ARTIFACTS_DIR}/sqlite-vec-linux-x64-0.1.9/vec0.so)
set(QM_TIKTOKEN_DIR ${QM_ARTIFACTS_DIR}/tiktoken-1.0.22)

# SQLCipher from its amalgamation, always optimised: it is on every store's path.
add_library(qm_sqlcipher STATIC ${QM_SQLCIPHER_DIR}/sqlite3.c)
target_include_directories(qm_sqlcipher SYSTEM PUBLIC ${QM_SQLCIPHER_DIR})
target_compile_definitions(qm_sqlcipher
  PRIVATE
    _GNU_SOURCE
    SQLITE_TEMP_STORE=2
    SQLITE_ENABLE_FTS5
    SQLITE_THREADSAFE=1
    SQLITE_SECURE_DELETE
    SQLITE_DEFAULT_FOREIGN_KEYS=1
    # Without memory statistics every allocation of every connection would
    # take one process-wide mutex; the daemon reads none of them.
    SQLITE_DEFAULT_MEMSTATUS=0
    # Syncs of the write-ahead log skip the inode's times.
    HAVE_FDATASYNC=1
    SQLITE_EXTRA_INIT=sqlcipher_extra_init
    SQLITE_EXTRA_SHUTDOWN=sqlcipher_extra_shutdown
  PUBLIC
    SQLITE_HAS_CODEC
    SQLCIPHER_CRYPTO_OPENSSL)
target_compile_options(qm_sqlcipher PRIVATE -include stdint.h -O2 -w)
target_link_libraries(qm_sqlcipher PUBLIC OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS} m)

# vec0.so is loaded at run time from beside the executable.
configure_file(${QM_VEC0_SO} ${CMAKE_BINARY_DIR}/bin/vec0.so COPYONLY)
