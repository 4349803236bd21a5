# vemlo_warnings(<target>): the project's warning set; errors when VEMLO_WERROR is on (CI).
add_library(vemlo_warnings INTERFACE)
target_compile_options(vemlo_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
  -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough
  -Wformat=2 -Wmisleading-indentation -Wduplicated-cond -Wlogical-op)
if(VEMLO_WERROR)
  target_compile_options(vemlo_warnings INTERFACE -Werror)
endif()
