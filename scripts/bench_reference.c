/* Reference workloads for scripts/bench-compare.sh: the plainest loops over the same
 * data sizes, written independently of the program, so that its figures can be
 * compared with what the machine does without any of its machinery.
 *
 *   bench_reference flate [N] raw DEFLATE level 1 of the 4 MiB corpus, on one thread or
 *                             on N threads that each compress it once a sample (the
 *                             sample ends with the last thread; MiB/s of all of them)
 *   bench_reference sha       SHA-256 (EVP one-shot) of the 4 MiB corpus, one thread
 *   bench_reference memcpy    two 128 MiB buffers, copy forth and back with memcpy
 *   bench_reference movsb     the same with `rep movsb` (needs ERMS or FSRM)
 *   bench_reference ntcopy    the same with AVX non-temporal (streaming) stores
 *   bench_reference latency   dependent loads over a random cycle of 64-byte nodes
 *   bench_reference hugelatency  the same chase over memory on transparent huge pages
 *                             (2 MiB aligned, MADV_HUGEPAGE), which pays no page walks
 *   bench_reference corpus    SHA-256 of the corpus, to check it is the same bytes
 *
 * Each mode samples for about three seconds (at most 30 samples, at least 3) and
 * prints "<mode> <median> <unit> <samples>"; a copy the processor lacks prints
 * "<mode> unsupported". */
#define _GNU_SOURCE
#include <cpuid.h>
#include <immintrin.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/mman.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <zlib.h>

__extension__ typedef unsigned __int128 u128; /* a GCC extension, marked as one */

static double now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

/* PCG-DXSM as the program defines it. */
static u128 st;
static uint64_t pcg(void) {
  const u128 mul = ((u128)0x2360ED051FC65DA4ull << 64) | 0x4385DF649FCCF645ull;
  const u128 inc = ((u128)0x5851F42D4C957F2Dull << 64) | 0x14057B7EF767814Full;
  st = st * mul + inc;
  uint64_t hi = (uint64_t)(st >> 64), lo = (uint64_t)st;
  hi ^= hi >> 32;
  hi *= 0xDA942042E4DD58B5ull;
  hi ^= hi >> 48;
  return hi * (lo | 1);
}
static uint64_t below(uint64_t n) {
  if ((n & (n - 1)) == 0) return pcg() & (n - 1);
  u128 m = (u128)pcg() * n;
  if ((uint64_t)m < n) {
    uint64_t t = (0 - n) % n;
    while ((uint64_t)m < t) m = (u128)pcg() * n;
  }
  return (uint64_t)(m >> 64);
}

#define CORPUS (4u << 20)
static unsigned char* corpus(void) {
  static char words[512][11];
  unsigned char* out = malloc(CORPUS + 16);
  size_t len = 0;
  st = ((u128)1 << 64) | 2;
  for (int w = 0; w < 512; w++) {
    int n = (int)below(8) + 3;
    for (int i = 0; i < n; i++) words[w][i] = (char)('a' + below(26));
    words[w][n] = 0;
  }
  while (len < CORPUS) {
    if (below(16) == 0) out[len++] = (unsigned char)below(256);
    const char* w = words[below(512)];
    size_t n = strlen(w);
    memcpy(out + len, w, n);
    len += n;
    out[len++] = ' ';
  }
  return out;
}

static int cmp(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}
static double median(double* v, int n) {
  qsort(v, n, sizeof *v, cmp);
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

#define MAXS 30
static volatile uint64_t sink;

static void libc_copy(void* d, const void* s, size_t n) { memcpy(d, s, n); }

static void movsb_copy(void* d, const void* s, size_t n) {
  __asm__ volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
}

/* Both buffers come from aligned_alloc(64) and n is a multiple of 256. */
__attribute__((target("avx"))) static void nt_copy(void* d, const void* s, size_t n) {
  __m256i* o = d;
  const __m256i* i = s;
  for (size_t k = 0; k < n / 32; k += 8) {
    __m256i a0 = _mm256_load_si256(i + k), a1 = _mm256_load_si256(i + k + 1);
    __m256i a2 = _mm256_load_si256(i + k + 2), a3 = _mm256_load_si256(i + k + 3);
    __m256i a4 = _mm256_load_si256(i + k + 4), a5 = _mm256_load_si256(i + k + 5);
    __m256i a6 = _mm256_load_si256(i + k + 6), a7 = _mm256_load_si256(i + k + 7);
    _mm256_stream_si256(o + k, a0), _mm256_stream_si256(o + k + 1, a1);
    _mm256_stream_si256(o + k + 2, a2), _mm256_stream_si256(o + k + 3, a3);
    _mm256_stream_si256(o + k + 4, a4), _mm256_stream_si256(o + k + 5, a5);
    _mm256_stream_si256(o + k + 6, a6), _mm256_stream_si256(o + k + 7, a7);
  }
  _mm_sfence();
}

/* One compressor per thread; the threads meet at a barrier before and after each
 * sample, and the main thread takes the time between the two. */
struct flater {
  z_stream z;
  unsigned char out[256 << 10];
};
static unsigned char* flate_corpus;
static pthread_barrier_t flate_start, flate_end;
static volatile int flate_stop;

static void flate_once(struct flater* f) {
  deflateReset(&f->z);
  f->z.next_in = flate_corpus;
  f->z.avail_in = CORPUS;
  int rc;
  do {
    f->z.next_out = f->out;
    f->z.avail_out = sizeof f->out;
    rc = deflate(&f->z, Z_FINISH);
  } while (rc == Z_OK);
}

static void* flate_thread(void* arg) {
  struct flater* f = arg;
  for (;;) {
    pthread_barrier_wait(&flate_start);
    if (flate_stop) return NULL;
    flate_once(f);
    pthread_barrier_wait(&flate_end);
  }
}

static int has_erms(void) {
  unsigned a, b, c, d;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return 0;
  return (b >> 9 & 1) || (d >> 4 & 1);
}

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "";
  double s[MAXS], start = now(), budget = 3.0;
  int n = 0;
  if (!strcmp(mode, "corpus")) {
    unsigned char* c = corpus();
    unsigned char md[32];
    unsigned int l;
    EVP_Digest(c, CORPUS, md, &l, EVP_sha256(), NULL);
    printf("corpus ");
    for (int i = 0; i < 32; i++) printf("%02x", md[i]);
    printf("\n");
    return 0;
  }
  if (!strcmp(mode, "flate")) {
    int threads = argc > 2 ? atoi(argv[2]) : 1;
    if (threads < 1) threads = 1;
    flate_corpus = corpus();
    struct flater* f = calloc((size_t)threads, sizeof *f);
    pthread_t* t = calloc((size_t)threads, sizeof *t);
    for (int i = 0; i < threads; i++) deflateInit2(&f[i].z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    pthread_barrier_init(&flate_start, NULL, (unsigned)threads + 1);
    pthread_barrier_init(&flate_end, NULL, (unsigned)threads + 1);
    for (int i = 0; i < threads; i++) pthread_create(&t[i], NULL, flate_thread, &f[i]);
    while (n < MAXS && (n < 3 || now() - start < budget)) {
      pthread_barrier_wait(&flate_start);
      double t0 = now();
      pthread_barrier_wait(&flate_end);
      s[n++] = (double)threads * CORPUS / 1048576.0 / (now() - t0);
    }
    flate_stop = 1;
    pthread_barrier_wait(&flate_start);
    for (int i = 0; i < threads; i++) pthread_join(t[i], NULL);
    if (threads > 1)
      printf("flate%d %.1f MiB/s %d\n", threads, median(s, n), n);
    else
      printf("flate %.1f MiB/s %d\n", median(s, n), n);
  } else if (!strcmp(mode, "sha")) {
    unsigned char* c = corpus();
    unsigned char md[32];
    unsigned int l;
    while (n < MAXS && (n < 3 || now() - start < budget)) {
      double t = now();
      for (int r = 0; r < 8; r++) EVP_Digest(c, CORPUS, md, &l, EVP_sha256(), NULL);
      s[n++] = 8.0 * CORPUS / 1048576.0 / (now() - t);
      sink += md[0];
    }
    printf("sha %.1f MiB/s %d\n", median(s, n), n);
  } else if (!strcmp(mode, "memcpy") || !strcmp(mode, "movsb") || !strcmp(mode, "ntcopy")) {
    void (*copy)(void*, const void*, size_t) = libc_copy;
    __builtin_cpu_init();
    if (!strcmp(mode, "movsb")) copy = has_erms() ? movsb_copy : NULL;
    if (!strcmp(mode, "ntcopy")) copy = __builtin_cpu_supports("avx") ? nt_copy : NULL;
    if (!copy) {
      printf("%s unsupported\n", mode);
      return 0;
    }
    size_t size = 128u << 20;
    char* a = aligned_alloc(64, size);
    char* b = aligned_alloc(64, size);
    memset(a, 1, size);
    memset(b, 1, size);
    copy(b, a, size);
    start = now();
    while (n < MAXS && (n < 3 || now() - start < budget)) {
      double t = now();
      copy(b, a, size);
      __asm__ volatile("" : : "g"(b) : "memory");
      copy(a, b, size);
      __asm__ volatile("" : : "g"(a) : "memory");
      s[n++] = 2.0 * size / 1048576.0 / (now() - t);
    }
    printf("%s %.1f MiB/s %d\n", mode, median(s, n), n);
  } else if (!strcmp(mode, "latency") || !strcmp(mode, "hugelatency")) {
    size_t nodes = (128u << 20) / 64;
    uint64_t* chain;
    if (!strcmp(mode, "hugelatency")) {
      chain = aligned_alloc(2u << 20, nodes * 64);
      madvise(chain, nodes * 64, MADV_HUGEPAGE);
      memset(chain, 0, nodes * 64);
    } else {
      chain = calloc(nodes * 8, 8);
    }
    uint32_t* perm = malloc(nodes * 4);
    uint64_t x = 88172645463325252ull; /* xorshift64, unrelated to the program's seed */
    for (size_t i = 0; i < nodes; i++) perm[i] = (uint32_t)i;
    for (size_t i = nodes - 1; i >= 1; i--) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      size_t j = x % i;
      uint32_t t = perm[i];
      perm[i] = perm[j];
      perm[j] = t;
    }
    for (size_t i = 0; i < nodes; i++) chain[(size_t)perm[i] * 8] = (uint64_t)perm[(i + 1) % nodes] * 8;
    free(perm);
    uint64_t p = 0;
    start = now();
    while (n < MAXS && (n < 3 || now() - start < budget)) {
      double t = now();
      for (int i = 0; i < 2000000; i++) p = chain[p];
      __asm__ volatile("" : "+r"(p) : : "memory");
      s[n++] = (now() - t) * 1e9 / 2000000;
    }
    sink = p;
    printf("%s %.1f ns %d\n", mode, median(s, n), n);
  } else {
    fprintf(stderr, "usage: %s flate [N]|sha|memcpy|movsb|ntcopy|latency|hugelatency|corpus\n", argv[0]);
    return 2;
  }
  return 0;
}
