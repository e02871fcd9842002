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
