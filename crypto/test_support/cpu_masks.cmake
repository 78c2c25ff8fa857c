# Running one test binary once per processor path: each run gets an OPENSSL_ia32cap mask that
# clears features, so the library takes its next kernel down to the portable code.

# Masks are named by the features they clear, as crypto/cpu/features.def names them; "EVERY"
# clears every bit, named or not. The text is what OPENSSL_ia32cap takes: "~N" clears bits of
# words 0-1, and after a colon of words 2-3. crypto/test_support/cpu_masks.h renders the same
# text from the same names, so a test can tell which run it is in.
set(QEL_LC_CPU_FEATURES_FILE ${CMAKE_CURRENT_LIST_DIR}/../cpu/features.def)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${QEL_LC_CPU_FEATURES_FILE})
file(STRINGS ${QEL_LC_CPU_FEATURES_FILE} qel_lc_feature_lines REGEX "^QEL_LC_CPU_FEATURE\\(")
foreach(line IN LISTS qel_lc_feature_lines)
  if(NOT line MATCHES "^QEL_LC_CPU_FEATURE\\(([a-z0-9_]+), ([0-3]), ([0-9]+)\\)$")
    message(FATAL_ERROR "features.def: unreadable line \"${line}\"")
  endif()
  set(QEL_LC_CPU_FEATURE_${CMAKE_MATCH_1} "${CMAKE_MATCH_2};${CMAKE_MATCH_3}")
endforeach()

# The AVX-512 features the vector kernels need, as one name list.
set(QEL_LC_AVX512 "avx512f avx512dq avx512ifma avx512bw avx512vl")

# "~0x" and the pair as one 64-bit number (the high word above the low one), or "" for no bits.
function(_qel_lc_pair_text out low high)
  if(low EQUAL 0 AND high EQUAL 0)
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  math(EXPR low_hex "${low}" OUTPUT_FORMAT HEXADECIMAL)
  string(SUBSTRING "${low_hex}" 2 -1 text)
  if(NOT high EQUAL 0)
    string(LENGTH "${text}" digits)
    while(digits LESS 8)
      string(PREPEND text "0")
      math(EXPR digits "${digits} + 1")
    endwhile()
    math(EXPR high_hex "${high}" OUTPUT_FORMAT HEXADECIMAL)
    string(SUBSTRING "${high_hex}" 2 -1 high_text)
    string(PREPEND text "${high_text}")
  endif()
  set(${out} "~0x${text}" PARENT_SCOPE)
endfunction()

# qel_lc_cpu_mask(OUT "name [name ...]" | EVERY): the clearing mask for the features named.
function(qel_lc_cpu_mask out names)
  string(REPLACE " " ";" names "${names}")
  set(words 0 0 0 0)
  foreach(name IN LISTS names)
    if(name STREQUAL "EVERY")
      set(words 4294967295 4294967295 4294967295 4294967295)
      continue()
    endif()
    if(NOT DEFINED QEL_LC_CPU_FEATURE_${name})
      message(FATAL_ERROR "qel_lc_cpu_mask: no feature \"${name}\" in crypto/cpu/features.def")
    endif()
    list(GET QEL_LC_CPU_FEATURE_${name} 0 word)
    list(GET QEL_LC_CPU_FEATURE_${name} 1 bit)
    list(GET words ${word} value)
    math(EXPR value "${value} | (1 << ${bit})")
    list(REMOVE_AT words ${word})
    list(INSERT words ${word} ${value})
  endforeach()
  list(GET words 0 w0)
  list(GET words 1 w1)
  list(GET words 2 w2)
  list(GET words 3 w3)
  _qel_lc_pair_text(first ${w0} ${w1})
  _qel_lc_pair_text(second ${w2} ${w3})
  if(first STREQUAL "" AND second STREQUAL "")
    message(FATAL_ERROR "qel_lc_cpu_mask: no feature named")
  elseif(second STREQUAL "")
    set(${out} "${first}" PARENT_SCOPE)
  else()
    set(${out} "${first}:${second}" PARENT_SCOPE)
  endif()
endfunction()

# The digest kernels from the fastest down: SHA extensions (no mask), then AVX2 for SHA-1 and AVX
# for SHA-256/512, then AVX throughout with the plain four-way Keccak, then SSSE3, then plain.
set(QEL_LC_DIGEST_KERNEL_MASKS
  no_shaext shaext
  no_shaext_avx2 "shaext avx2"
  ssse3 "avx shaext avx2"
  portable EVERY)

# qel_lc_add_cpu_mask_tests(TARGET MASKS label features [label features ...]): registers TARGET
# once more per mask, as the CTest entry "TARGET.cpu_<label>" running the whole binary with the
# features (a space-separated list of names, or EVERY) cleared. Masks only ever clear: one that
# asked for a feature would end a run on machines without it.
function(qel_lc_add_cpu_mask_tests target)
  cmake_parse_arguments(ARG "" "" "MASKS" ${ARGN})
  list(LENGTH ARG_MASKS count)
  math(EXPR odd "${count} % 2")
  if(count EQUAL 0 OR odd)
    message(FATAL_ERROR "qel_lc_add_cpu_mask_tests(${target}): MASKS takes label and mask pairs")
  endif()
  math(EXPR last "${count} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET ARG_MASKS ${i} label)
    list(GET ARG_MASKS ${j} features)
    qel_lc_cpu_mask(mask "${features}")
    add_test(NAME ${target}.cpu_${label} COMMAND ${target})
    set_tests_properties(${target}.cpu_${label} PROPERTIES
      ENVIRONMENT "OPENSSL_ia32cap=${mask};VARNHOLD_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
      LABELS cpu_mask)
  endforeach()
endfunction()

# qel_lc_add_constant_time_tests(NAME PROBE): runs a constant-time probe under valgrind once per
# exponentiation path valgrind can execute (it has no AVX-512): MULX/ADX, the AVX2 1024-bit
# kernel, and portable code, as tests NAME.adx, NAME.avx2_1024 and NAME.portable.
function(qel_lc_add_constant_time_tests name probe)
  foreach(path IN ITEMS "adx:${QEL_LC_AVX512}" "avx2_1024:bmi1 bmi2 adx ${QEL_LC_AVX512}" "portable:EVERY")
    string(FIND "${path}" ":" colon)
    string(SUBSTRING "${path}" 0 ${colon} label)
    math(EXPR after "${colon} + 1")
    string(SUBSTRING "${path}" ${after} -1 features)
    qel_lc_cpu_mask(mask "${features}")
    add_test(NAME ${name}.${label} COMMAND ${VALGRIND_PROGRAM} -q --error-exitcode=1 $<TARGET_FILE:${probe}>)
    set_tests_properties(${name}.${label} PROPERTIES ENVIRONMENT "OPENSSL_ia32cap=${mask}" TIMEOUT 300)
  endforeach()
endfunction()
