# Warnings, sanitizers and fuzzing instrumentation for every target of the project.
add_compile_options(-Wall -Wextra -Werror)

if(QUILL_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QUILL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT QUILL_SANITIZE STREQUAL "none")
  message(FATAL_ERROR "QUILL_SANITIZE must be none, address or thread")
endif()

if(QUILL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUILL_FUZZ needs clang: configure with CC=clang-16 CXX=clang++-16")
  endif()
  # libstdc++ 12 hides std::expected behind the C++20 concepts level, which clang 16
  # implements without announcing it.
  add_compile_options(-Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
