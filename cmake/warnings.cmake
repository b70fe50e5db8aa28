# Warnings every target of ours gets; CI turns them into errors.
add_library(lumivane_warnings INTERFACE)
target_compile_options(lumivane_warnings INTERFACE
  -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wcast-align -Woverloaded-virtual
  -Wimplicit-fallthrough -Wframe-larger-than=65536)
if(LUMIVANE_WERROR)
  target_compile_options(lumivane_warnings INTERFACE -Werror)
endif()

# The numeric core must give the same bits on every machine: no contraction
# into fused multiply-adds, no fast-math, no host-specific instruction sets.
add_library(lumivane_strict_fp INTERFACE)
target_compile_options(lumivane_strict_fp INTERFACE -ffp-contract=off -fno-fast-math)

# Implicit narrowing and sign changes, for the folders whose code spells out
# every such conversion (core so far): there a silent one is a fault, since
# sizes and sample values from user files flow through that arithmetic.
add_library(lumivane_conversion_warnings INTERFACE)
target_compile_options(lumivane_conversion_warnings INTERFACE -Wconversion -Wsign-conversion)
