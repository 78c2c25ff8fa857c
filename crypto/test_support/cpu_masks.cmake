# Running one test binary once per processor path: each run gets an OPENSSL_ia32cap mask that
# clears features, so the library takes its next kernel down to the portable code.

# Masks: "~" clears the given bits of words 0-1; after a colon, of words 2-3.
set(QEL_LC_MASK_NO_AESNI "~0x200000000000000")              # word 1 bit 25
set(QEL_LC_MASK_NO_PCLMUL "~0x200000000")                   # word 1 bit 1
set(QEL_LC_MASK_NO_SSSE3 "~0x20000000000")                  # word 1 bit 9
set(QEL_LC_MASK_NO_AVX "~0x1000000000000000")               # word 1 bit 28
set(QEL_LC_MASK_NO_AVX2 ":~0x20")                           # word 2 bit 5
set(QEL_LC_MASK_NO_BMI2_ADX ":~0x80100")                    # word 2 bits 8 and 19
set(QEL_LC_MASK_NO_SHAEXT ":~0x20000000")                   # word 2 bit 29
set(QEL_LC_MASK_NO_AVX512 ":~0xc0230000")                   # word 2 bits 16, 17, 21, 30, 31
set(QEL_LC_MASK_NO_VAES ":~0x60000000000")                  # word 3 bits 9 and 10
# The digest kernels from the fastest down: SHA extensions (no mask), then AVX2 for SHA-1 and AVX
# for SHA-256/512, then AVX throughout with the plain four-way Keccak, then SSSE3, then plain.
set(QEL_LC_DIGEST_KERNEL_MASKS
  no_shaext ":~0x20000000"
  no_shaext_avx2 ":~0x20000020"
  ssse3 "~0x1000000000000000:~0x20000020"
  portable "~0xffffffffffffffff:~0xffffffffffffffff")
set(QEL_LC_MASK_PORTABLE "~0xffffffffffffffff:~0xffffffffffffffff")  # every feature

# qel_lc_add_cpu_mask_tests(TARGET MASKS label mask [label mask ...]): registers TARGET once more
# per mask, as the CTest entry "TARGET.cpu_<label>" running the whole binary under that mask.
# Only clearing masks are accepted: a mask that asks for a feature would end a run on machines
# without it. Like the binary's own tests, the runs are registered only where unit tests are built.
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
    list(GET ARG_MASKS ${j} mask)
    string(FIND "${mask}" ":" colon)
    if(colon EQUAL -1)
      set(parts "${mask}")
    else()
      string(SUBSTRING "${mask}" 0 ${colon} first)
      math(EXPR after "${colon} + 1")
      string(SUBSTRING "${mask}" ${after} -1 second)
      set(parts "${first}" "${second}")
    endif()
    foreach(part IN LISTS parts)
      if(NOT part STREQUAL "" AND NOT part MATCHES "^~(0x[0-9a-fA-F]+|[0-9]+)$")
        message(FATAL_ERROR "qel_lc_add_cpu_mask_tests(${target}): mask \"${mask}\" may only clear bits (\"~N\")")
      endif()
    endforeach()
    if(NOT VARNHOLD_UNIT_TESTS)
      continue()
    endif()
    add_test(NAME ${target}.cpu_${label} COMMAND ${target})
    set_tests_properties(${target}.cpu_${label} PROPERTIES
      ENVIRONMENT "OPENSSL_ia32cap=${mask};VARNHOLD_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
      LABELS "cpu_mask;unit")
  endforeach()
endfunction()
