# The compile options and definitions of every target of the project: link
# pratlin_options into each one.
add_library(pratlin_options INTERFACE)

target_compile_options(pratlin_options INTERFACE
    -Wall -Wextra -Wpedantic
    -Wold-style-cast -Wcast-qual -Woverloaded-virtual -Wnon-virtual-dtor -Wshadow)
target_compile_definitions(pratlin_options INTERFACE
    QT_NO_CAST_FROM_ASCII QT_NO_CAST_FROM_BYTEARRAY QT_USE_QSTRINGBUILDER)

option(PRATLIN_WERROR "Treat every warning as an error" OFF)
if(PRATLIN_WERROR)
    target_compile_options(pratlin_options INTERFACE -Werror)
endif()

option(PRATLIN_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(PRATLIN_SANITIZE)
    target_compile_options(pratlin_options INTERFACE
        -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
    target_link_options(pratlin_options INTERFACE -fsanitize=address,undefined)
endif()

# The sender threads share each connection's queue with the window thread.
option(PRATLIN_TSAN "Build with ThreadSanitizer" OFF)
if(PRATLIN_TSAN)
    target_compile_options(pratlin_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
    target_link_options(pratlin_options INTERFACE -fsanitize=thread)
endif()

# Debian's build flags, as its packages are built with: fortified functions,
# the stack protector, format checks, and a read-only relocation table bound
# at start (relro, bindnow). PIE is the compiler's default. The optimisation
# and the debug information stay the build type's.
option(PRATLIN_DEBIAN_BUILDFLAGS "Compile and link with Debian's hardened build flags (dpkg-buildflags)" OFF)
if(PRATLIN_DEBIAN_BUILDFLAGS)
    find_program(PRATLIN_DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
    foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
        execute_process(
            COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                    ${PRATLIN_DPKG_BUILDFLAGS} --get ${kind}
            WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
            OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
        separate_arguments(flags UNIX_COMMAND "${flags}")
        list(FILTER flags EXCLUDE REGEX "^-(O.*|g.*)$")
        if(kind STREQUAL LDFLAGS)
            target_link_options(pratlin_options INTERFACE ${flags})
        else()
            target_compile_options(pratlin_options INTERFACE ${flags})
        endif()
        message(STATUS "Debian's ${kind}: ${flags}")
    endforeach()
endif()
