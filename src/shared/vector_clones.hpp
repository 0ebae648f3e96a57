// Loops compiled once per vector width and chosen at run time by the processor, for the
// package's element-by-element kernels: every width does each element's operations in the
// same order (no contraction), so every width gives the same bits. Where the toolchain cannot
// (Clang, non-ELF targets, other processors) the plain loop is the only one.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__ELF__)
#define TAVILON_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define TAVILON_CLONES
#endif

// Tells GCC a loop has no dependence between iterations, where its alias checks give up.
#if defined(__GNUC__) && !defined(__clang__)
#define TAVILON_NO_DEPENDENCE _Pragma("GCC ivdep")
#else
#define TAVILON_NO_DEPENDENCE
#endif
