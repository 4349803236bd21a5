# Dependencies of the Windows build. The C libraries are static archives in
# VEMLO_WINDOWS_PREFIX; the header-only libraries (Asio, nlohmann-json,
# spdlog with fmt) are the Debian packages' own headers, reached through a
# folder of links so that no other Linux header is on the include path;
# GoogleTest is built from the googletest package's sources.
if(NOT VEMLO_WINDOWS_PREFIX OR NOT EXISTS "${VEMLO_WINDOWS_PREFIX}/.complete")
  message(FATAL_ERROR "VEMLO_WINDOWS_PREFIX must name a prefix built by tools/windows-deps.sh")
endif()
set(_prefix ${VEMLO_WINDOWS_PREFIX})

# Windows 10 APIs; no min/max macros; the lean headers (Asio includes winsock2).
add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE)

set(_host_headers ${CMAKE_BINARY_DIR}/debian-headers)
file(MAKE_DIRECTORY ${_host_headers})
foreach(_entry asio asio.hpp nlohmann spdlog fmt)
  if(NOT EXISTS /usr/include/${_entry})
    message(FATAL_ERROR "/usr/include/${_entry} is missing: run tools/setup.sh windows")
  endif()
  file(CREATE_LINK /usr/include/${_entry} ${_host_headers}/${_entry} SYMBOLIC)
endforeach()

function(_vemlo_static_lib name)
  add_library(${name} INTERFACE IMPORTED GLOBAL)
  set(_libs)
  foreach(_lib ${ARGN})
    if(EXISTS ${_prefix}/lib/lib${_lib}.a)
      list(APPEND _libs ${_prefix}/lib/lib${_lib}.a)
    else()
      list(APPEND _libs ${_lib})  # a Windows system library
    endif()
  endforeach()
  set_target_properties(${name} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_prefix}/include
                                           INTERFACE_LINK_LIBRARIES "${_libs}")
endfunction()

# Link order matters for static archives: each before what it uses.
_vemlo_static_lib(PkgConfig::GNUTLS gnutls hogweed nettle gmp ws2_32 crypt32 ncrypt bcrypt)
_vemlo_static_lib(PkgConfig::NGTCP2 ngtcp2_crypto_gnutls ngtcp2)
set_property(TARGET PkgConfig::NGTCP2 APPEND PROPERTY INTERFACE_LINK_LIBRARIES PkgConfig::GNUTLS)
# Without it ngtcp2's headers declare every function dllimport.
set_property(TARGET PkgConfig::NGTCP2 PROPERTY INTERFACE_COMPILE_DEFINITIONS NGTCP2_STATICLIB)
_vemlo_static_lib(PkgConfig::SQLITE3 sqlite3)

# The port mapping: miniupnpc (UPnP-IGD) and libnatpmp, static, without
# their headers' dllimport.
_vemlo_static_lib(vemlo_win_miniupnpc miniupnpc ws2_32 iphlpapi)
set_property(TARGET vemlo_win_miniupnpc PROPERTY INTERFACE_COMPILE_DEFINITIONS MINIUPNP_STATICLIB)
_vemlo_static_lib(vemlo_win_natpmp natpmp ws2_32 iphlpapi advapi32)
set_property(TARGET vemlo_win_natpmp PROPERTY INTERFACE_COMPILE_DEFINITIONS STATICLIB)
set_property(TARGET vemlo_win_natpmp APPEND PROPERTY INTERFACE_INCLUDE_DIRECTORIES ${_prefix}/include/natpmp)

# The window: GLFW (static, from its Debian source) and Dear ImGui's sources
# with the GLFW and OpenGL 3 back ends, under the target names the Linux
# build gets from pkg-config and FindOpenGL.
_vemlo_static_lib(PkgConfig::GLFW3 glfw3 gdi32 user32 shell32)
add_library(OpenGL::GL INTERFACE IMPORTED GLOBAL)
set_target_properties(OpenGL::GL PROPERTIES INTERFACE_LINK_LIBRARIES opengl32)
set(_imgui ${_prefix}/src/imgui)
add_library(vemlo_imgui STATIC
  ${_imgui}/imgui.cpp ${_imgui}/imgui_draw.cpp ${_imgui}/imgui_tables.cpp ${_imgui}/imgui_widgets.cpp
  ${_imgui}/backends/imgui_impl_glfw.cpp ${_imgui}/backends/imgui_impl_opengl3.cpp)
target_include_directories(vemlo_imgui SYSTEM PUBLIC ${_imgui})
target_link_libraries(vemlo_imgui PUBLIC PkgConfig::GLFW3 OpenGL::GL)
# Debian's sources as they are: their warnings are not ours to fix.
target_compile_options(vemlo_imgui PRIVATE -w)
add_library(PkgConfig::IMGUI ALIAS vemlo_imgui)

add_library(spdlog::spdlog INTERFACE IMPORTED GLOBAL)
set_target_properties(spdlog::spdlog PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${_host_headers}
  INTERFACE_COMPILE_DEFINITIONS "SPDLOG_HEADER_ONLY;SPDLOG_FMT_EXTERNAL;FMT_HEADER_ONLY")
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_host_headers})
add_library(vemlo_asio_headers INTERFACE)
target_include_directories(vemlo_asio_headers SYSTEM INTERFACE ${_host_headers})
target_link_libraries(vemlo_asio_headers INTERFACE ws2_32 mswsock)

if(VEMLO_BUILD_TESTS)
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # Its own CMake names the targets GTest::gtest, GTest::gtest_main ...
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()
