# Precompiled headers for the outside headers that nearly every translation unit parses again:
# the standard library, nlohmann/json (base/text/Json.h hands it to a hundred files), Asio (the
# link and what is built on it) and GoogleTest. Project headers stay out: they change often, and
# every change to one would rebuild every object of the target.
#
# kelo_precompile(TARGET [ASIO] [TESTS] [REUSE_FROM OTHER]): the libraries (kelo_library) and
# test binaries (kelo_test) call it. REUSE_FROM shares OTHER's header, which only works when
# both targets compile with the same flags and definitions (clang refuses one built otherwise).
#
# On by default for clang only: its headers load lazily, and a file compiles in 0.5-0.85 of the
# time. gcc's are 115-190 MB each, read whole by every file; a sample of files compiled no
# faster with them, several slower.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(kelo_pch_default ON)
else()
  set(kelo_pch_default OFF)
endif()
option(KELO_PCH "Precompile the common outside headers" ${kelo_pch_default})

set(kelo_pch_std
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <deque> <filesystem> <fstream>
  <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string> <string_view>
  <thread> <unordered_map> <utility> <variant> <vector>
  <nlohmann/json.hpp>)
set(kelo_pch_asio
  <asio/awaitable.hpp> <asio/co_spawn.hpp> <asio/detached.hpp>
  <asio/experimental/awaitable_operators.hpp> <asio/io_context.hpp> <asio/ip/address.hpp>
  <asio/ip/udp.hpp> <asio/post.hpp> <asio/steady_timer.hpp> <asio/this_coro.hpp>
  <asio/use_awaitable.hpp> <asio/use_future.hpp>)
set(kelo_pch_tests <gtest/gtest.h> <gmock/gmock.h>)

if(KELO_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # With the headers precompiled, gcc 12 reports its known false buffer warnings inside
  # libstdc++'s string code (char_traits.h, inlined into `std::to_string(n) + "text"`), which
  # it keeps quiet when it reads the same headers as text. AddressSanitizer checks every access.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-array-bounds> $<$<COMPILE_LANGUAGE:CXX>:-Wno-stringop-overflow>
    $<$<COMPILE_LANGUAGE:CXX>:-Wno-stringop-overread> $<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
endif()

if(KELO_PCH AND CCACHE_PROGRAM)
  # ccache caches compiles that use a precompiled header only when told that it cannot see
  # through one: __TIME__ and #defines hidden behind the header. A clang header must also not
  # record its inputs' times, or one restored from the cache into a fresh clone is refused as
  # out of date.
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros
    ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_C_COMPILER_LAUNCHER})
  add_compile_options("$<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:Clang>>:SHELL:-Xclang -fno-pch-timestamp>")
endif()

function(kelo_precompile target)
  if(NOT KELO_PCH)
    return()
  endif()
  cmake_parse_arguments(ARG "ASIO;TESTS" "REUSE_FROM" "" ${ARGN})
  if(ARG_REUSE_FROM)
    target_precompile_headers(${target} REUSE_FROM ${ARG_REUSE_FROM})
    return()
  endif()
  set(headers ${kelo_pch_std})
  if(ARG_ASIO)
    list(APPEND headers ${kelo_pch_asio})
  endif()
  if(ARG_TESTS)
    list(APPEND headers ${kelo_pch_tests})
  endif()
  # The C sources of a library get none.
  list(TRANSFORM headers PREPEND "$<$<COMPILE_LANGUAGE:CXX>:")
  list(TRANSFORM headers APPEND ">")
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()
