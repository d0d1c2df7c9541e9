# Every library the project links. All of them are installed by scripts/bootstrap.

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(ICU 72 REQUIRED COMPONENTS uc i18n data)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(SDL2 REQUIRED)
find_package(OnnxRuntime REQUIRED)
find_package(llama REQUIRED)

pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavcodec libavutil libswscale libswresample)
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo)
pkg_check_modules(PANGO REQUIRED IMPORTED_TARGET pangocairo pango fontconfig)
pkg_check_modules(LIBICAL REQUIRED IMPORTED_TARGET libical)
pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)
pkg_check_modules(AVAHI REQUIRED IMPORTED_TARGET avahi-client)

# A library that no target links yet is looked for here with QUIET instead of REQUIRED, so a
# machine without it still configures; the first target to link it moves it up to the list above.

if(TAVRO_TESTS)
  find_package(GTest REQUIRED)
  find_package(benchmark REQUIRED)
  # The log-mel benchmark's floor computes the same block on FFTW's single-precision FFT.
  pkg_check_modules(FFTW3F REQUIRED IMPORTED_TARGET fftw3f)
endif()

# Tests build fixture models with Debian's interpreter, which has python3-onnx and numpy.
set(TAVRO_PYTHON "/usr/bin/python3" CACHE FILEPATH "Python with onnx and numpy for fixture models")
