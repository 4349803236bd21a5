# System dependencies, all from Debian packages (tools/setup.sh installs them).
# The Windows build takes the C libraries from the prefix tools/windows-deps.sh
# builds from Debian's source packages, and the header-only ones from the
# Debian packages on this machine (cmake/WindowsDependencies.cmake).
find_package(Threads REQUIRED)
if(WIN32)
  include(cmake/WindowsDependencies.cmake)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls)
  pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
  pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
  find_package(spdlog REQUIRED)
  find_package(nlohmann_json REQUIRED)
  # Port mapping: UPnP-IGD and NAT-PMP clients.
  pkg_check_modules(MINIUPNPC REQUIRED IMPORTED_TARGET miniupnpc)
  find_path(NATPMP_INCLUDE_DIR natpmp.h REQUIRED)
  find_library(NATPMP_LIBRARY natpmp REQUIRED)
endif()

# Standalone Asio is header-only; coroutines need no extra flags with g++ 12 in C++20.
add_library(vemlo_asio INTERFACE)
# Asio decides whether to use aligned_alloc by a libstdc++ macro that is only
# defined once a standard header has been included; translation units that
# include Asio after C headers alone would pair aligned_alloc with plain
# operator delete. Stating it once keeps every unit on the same allocator.
target_compile_definitions(vemlo_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
if(WIN32)
  # The Windows C run time has no aligned_alloc; Asio then aligns by itself.
  target_link_libraries(vemlo_asio INTERFACE Threads::Threads vemlo_asio_headers)
else()
  target_compile_definitions(vemlo_asio INTERFACE ASIO_HAS_STD_ALIGNED_ALLOC=1)
  target_link_libraries(vemlo_asio INTERFACE Threads::Threads)
endif()

if(VEMLO_BUILD_TESTS AND NOT WIN32)
  find_package(GTest REQUIRED)
endif()

# The port mapping's two C libraries, as one target for whoever maps.
add_library(vemlo_reach_libs INTERFACE)
if(WIN32)
  target_link_libraries(vemlo_reach_libs INTERFACE vemlo_win_miniupnpc vemlo_win_natpmp)
else()
  target_include_directories(vemlo_reach_libs INTERFACE ${NATPMP_INCLUDE_DIR})
  target_link_libraries(vemlo_reach_libs INTERFACE PkgConfig::MINIUPNPC ${NATPMP_LIBRARY})
endif()
