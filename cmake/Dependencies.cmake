# Every third-party library comes from a Debian 12 package that scripts/setup installs.
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS headers)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(CLI11 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ACL REQUIRED IMPORTED_TARGET libacl)
# The desktop program: GTK 3, WebKitGTK 4.1 and the tray through Ayatana AppIndicator.
pkg_check_modules(DESKTOP REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 ayatana-appindicator3-0.1)

# toml++ is used header-only: the packaged shared library reads TOML 1.0 only.
find_path(TOMLPLUSPLUS_INCLUDE_DIR toml++/toml.h REQUIRED)
add_library(veskaloom_tomlplusplus INTERFACE)
target_include_directories(veskaloom_tomlplusplus SYSTEM INTERFACE ${TOMLPLUSPLUS_INCLUDE_DIR})
target_compile_definitions(veskaloom_tomlplusplus INTERFACE
    TOML_HEADER_ONLY=1 TOML_ENABLE_UNRELEASED_FEATURES=1 TOML_EXCEPTIONS=0)
add_library(veskaloom::toml ALIAS veskaloom_tomlplusplus)

if(VESKALOOM_TESTS)
    find_package(GTest REQUIRED)
    include(GoogleTest)
endif()
if(VESKALOOM_BENCH)
    find_package(benchmark REQUIRED)
endif()
