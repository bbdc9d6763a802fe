# How the plug-in's code is compiled and linked. One place, used by every build: the build for the
# controller (the openwrt-mipsel preset, or an OpenWrt package that runs this CMake project) and
# the builds that test it (mipsel under QEMU, native) take the same flags from here, so that the
# tests run the code that ships. The build type comes from the presets: the controller's and the
# mipsel test build both use MinSizeRel (the hidden "controller" preset).
#
#   tq_plugin_objects(target)   compile options of the plug-in's objects
#   tq_plugin_module(target)    link options of tq8240r.so
#
# What they do:
#  - Every function and every datum in its own section, and the link keeps only what
#    get_providers, the virtual tables and the initialisers reach. The framework's headers bring
#    along inline code that the plug-in never calls (Boost's error categories, from the mutexes
#    in the framework's device classes): about 9 KB of the mipsel plug-in.
#  - On MIPS with the GNU assembler, no .pdr section (-mno-pdr): procedure descriptors for old
#    ECOFF debuggers, 32 bytes per function, which nothing on Linux reads at run time.
#  - Where GCC compiles MIPS16 code (-mips16, as OpenWrt adds on many mipsel targets unless a
#    package opts out), no inter-procedural register allocation for anything in the project
#    (-fno-ipa-ra): GCC 12 keeps values in $3 across calls to functions of the same file whose
#    MIPS16 prologue uses $3 to compute the GOT pointer, and the program then jumps to a wrong
#    address. README.md ("MIPS16") has the evidence.
include_guard(GLOBAL)
include(CheckCXXSourceCompiles)

set(TQ_PLUGIN_COMPILE_OPTIONS -ffunction-sections -fdata-sections)
set(TQ_PLUGIN_LINK_OPTIONS -Wl,--gc-sections)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^mips" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND TQ_PLUGIN_COMPILE_OPTIONS -Wa,-mno-pdr)

  check_cxx_source_compiles("
    #if !defined(__mips16)
    #error not MIPS16
    #endif
    int main() { return 0; }" TQ_COMPILES_MIPS16)
  if(TQ_COMPILES_MIPS16)
    message(STATUS "MIPS16 code: inter-procedural register allocation off (-fno-ipa-ra)")
    add_compile_options(-fno-ipa-ra)
  endif()
endif()

function(tq_plugin_objects target)
  target_compile_options(${target} PRIVATE ${TQ_PLUGIN_COMPILE_OPTIONS})
endfunction()

function(tq_plugin_module target)
  target_link_options(${target} PRIVATE ${TQ_PLUGIN_LINK_OPTIONS})
endfunction()
