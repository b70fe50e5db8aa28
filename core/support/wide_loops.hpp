#pragma once
// Hot integer loops built twice, for AVX2 and for the baseline x86-64, the
// one to run picked once when the program loads: 16-bit maxima and the like
// take half the instructions or fewer on the wider registers, and the
// baseline has no unsigned 16-bit maximum at all. Only for loops whose
// results are the same bit for bit on either path: integer arithmetic, and
// float steps that round alike in any register width (conversions,
// products, differences, comparisons; the core builds without fused
// multiply-adds). Left out under the sanitizers, whose start-up the
// load-time choice would precede.

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LUMIVANE_NO_WIDE_LOOPS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define LUMIVANE_NO_WIDE_LOOPS 1
#endif
#endif
#else
#define LUMIVANE_NO_WIDE_LOOPS 1
#endif

#ifdef LUMIVANE_NO_WIDE_LOOPS
#define LUMIVANE_WIDE_LOOP
#else
#define LUMIVANE_WIDE_LOOP __attribute__((target_clones("avx2", "default")))
#endif
