# The flags every target of a build is compiled and linked with, beyond the warnings: build
# paths mapped out of the binaries, static Windows programs and, on Linux, Debian's hardening.
# Included from the root CMakeLists.txt before the targets are defined, so that they reach all
# of them.

# Two builds of one commit give the same binaries wherever they are built: no absolute path of
# the checkout or of the build tree reaches an object file, neither through __FILE__ nor
# through the debug information that RelWithDebInfo carries. The build folder may lie inside
# the source tree (build/linux); GCC takes the last matching map, so it is named last.
option(CARTFLASH_MAP_BUILD_PATHS
    "Map the source and build folders out of the binaries (reproducible packages)" ON)
if(CARTFLASH_MAP_BUILD_PATHS)
    add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
        -ffile-prefix-map=${PROJECT_BINARY_DIR}=build)
endif()

if(WIN32)
    # The PE header's link time would differ between any two builds.
    add_link_options(-Wl,--no-insert-timestamp)
    # Every .exe carries the C and C++ runtimes and winpthreads: it runs on its own, with no
    # MinGW DLL beside it.
    add_link_options(-static)
else()
    # The hardening Debian builds its packages with (dpkg-buildflags): stack protector, stack
    # clash protection, control-flow protection, fortified C library calls where the compiler
    # optimises, and relocations made read-only at load time.
    option(CARTFLASH_HARDENING "Build with Debian's hardening flags" ON)
    if(CARTFLASH_HARDENING)
        add_compile_options(-fstack-protector-strong -fstack-clash-protection -fcf-protection
            "$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
        add_link_options(-Wl,-z,relro -Wl,-z,now)
    endif()
endif()
