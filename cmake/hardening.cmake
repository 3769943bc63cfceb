# Hardening of every ordinary build, the release build and the packaged one
# among them: fortified C library calls, stack protector and stack clash
# checks, control-flow protection, position-independent executables and a
# read-only relocation table resolved at start-up (-z relro -z now).
#
# Sanitizer and fuzz builds keep their own instrumentation: the sanitizers
# intercept the C library's calls themselves, and fortified variants would
# bypass them. Fortification needs an optimising build, so a Debug build
# gets everything else.
option(HARDEN "Build hardened programs (fortify, stack protector, PIE, full RELRO)" ON)

if(HARDEN AND SANITIZE STREQUAL "" AND NOT FUZZ)
  include(CheckCXXCompilerFlag)
  include(CheckPIESupported)

  # A predefined level (some compilers set 2) is replaced, not redefined.
  add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=3>")
  foreach(flag -fstack-protector-strong -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "HAVE${flag}" var)
    check_cxx_compiler_flag(${flag} ${var})
    if(${var})
      add_compile_options(${flag})
    endif()
  endforeach()

  check_pie_supported(LANGUAGES C CXX)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  add_link_options(-Wl,-z,relro,-z,now)
endif()
