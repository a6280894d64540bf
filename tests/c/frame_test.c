/* The frame of the C interface, as a host sees it through libtarnel.so. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include "check.h"
#include "tarnel/tarnel.h"

/* The details of the empty last error: envelope, then field 1 "native" alone. */
static const uint8_t kEmptyDetails[] = {'T',  'N',  'W',  'F',  0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
                                        0x00, 0x08, 0x0A, 0x06, 'n',  'a',  't',  'i',  'v',  'e'};

static int is_empty_details(TarnelBuffer b) {
  return b.ptr != NULL && b.len == sizeof kEmptyDetails &&
         memcmp(b.ptr, kEmptyDetails, sizeof kEmptyDetails) == 0;
}

static uint32_t envelope_length(const uint8_t* p) {
  return ((uint32_t)p[8] << 24) | ((uint32_t)p[9] << 16) | ((uint32_t)p[10] << 8) | p[11];
}

static void test_version(void) {
  CHECK(api_abi_version() == 1);
  CHECK(strcmp(buffer_last_error(), "") == 0);
}

static void test_last_error_starts_empty(void) {
  const char* text = buffer_last_error();
  CHECK(text != NULL);
  CHECK(text != NULL && text[0] == '\0');
  /* Reading does not change it, and the text stays where it was. */
  CHECK(buffer_last_error() == text);
}

static void test_details_of_no_error(void) {
  int round;
  for (round = 0; round < 2; ++round) {
    TarnelBuffer b = buffer_last_error_details();
    CHECK(is_empty_details(b));
    CHECK(b.len >= TARNEL_ENVELOPE_HEADER_LEN && memcmp(b.ptr, TARNEL_ENVELOPE_MAGIC, 4) == 0 &&
          envelope_length(b.ptr) == b.len - TARNEL_ENVELOPE_HEADER_LEN);
    buffer_free(b.ptr, b.len);
    CHECK(strcmp(buffer_last_error(), "") == 0);
  }
}

static void test_noop_frees(void) {
  uint8_t not_from_the_library = 0x5A;
  buffer_free(NULL, 5);
  buffer_free(NULL, 0);
  buffer_free(&not_from_the_library, 0);
  buffer_free((uint8_t*)1, 0); /* an empty successful buffer */
  CHECK(not_from_the_library == 0x5A);
  CHECK(strcmp(buffer_last_error(), "") == 0);
}

/* How many bytes of [from, to) a released heap block still holds as non-zero. Called right
 * after the release, it allocates nothing, so nothing has reused the block; the allocator keeps
 * its own links in the first bytes of a free block, which `from` skips. The address sanitizer
 * would refuse this read of freed memory, so it is left unchecked. */
#if defined(__has_attribute)
#if __has_attribute(no_sanitize)
__attribute__((no_sanitize("address")))
#endif
#endif
static size_t
nonzero_released_bytes(const volatile uint8_t* block, size_t from, size_t to) {
  size_t nonzero = 0, i;
  for (i = from; i < to; ++i)
    nonzero += block[i] != 0;
  return nonzero;
}

static void test_free_wipes_what_it_releases(void) {
  /* A file's decrypted content, of a size the allocator keeps cached when freed. */
  static const uint8_t key[32] = {5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5};
  uint8_t secret[200];
  TarnelHandle* t = tarnel_create(key, sizeof key);
  TarnelBuffer b;
  memset(secret, 0xA7, sizeof secret);
  CHECK(t != NULL && tarnel_add_file(t, (const uint8_t*)"/s", 2, secret, sizeof secret, false));
  b = tarnel_get_file(t, (const uint8_t*)"/s", 2);
  CHECK(b.ptr != NULL && b.len == sizeof secret);
  if (b.ptr != NULL) {
    buffer_free(b.ptr, b.len);
    CHECK(nonzero_released_bytes(b.ptr, 16, sizeof secret) == 0);
  }
  tarnel_free(t);
}

static void test_free_stays_inside_the_block(void) {
  /* A length past the block's end is the caller's mistake; the wipe must not follow it into the
   * blocks the allocator placed behind it. Of many small buffers, the lowest is freed with a
   * length far past its end: every other one must keep its bytes (and free cleanly). */
  enum { kBuffers = 32 };
  static const uint8_t key[32] = {6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6};
  TarnelHandle* t = tarnel_create(key, sizeof key);
  TarnelBuffer ids[kBuffers];
  uint8_t id[16];
  int i, lowest = 0, intact = 1;
  for (i = 0; i < kBuffers; ++i) {
    ids[i] = tarnel_id(t);
    CHECK(ids[i].ptr != NULL && ids[i].len == sizeof id);
    if ((uintptr_t)ids[i].ptr < (uintptr_t)ids[lowest].ptr) lowest = i;
  }
  memcpy(id, ids[0].ptr, sizeof id);
  buffer_free(ids[lowest].ptr, ids[lowest].len + 1024);
  for (i = 0; i < kBuffers; ++i) {
    if (i == lowest) continue;
    intact &= memcmp(ids[i].ptr, id, sizeof id) == 0;
    buffer_free(ids[i].ptr, ids[i].len);
  }
  CHECK(intact);
  tarnel_free(t);
}

enum { kThreads = 4 };

static pthread_barrier_t barrier;
static const char* thread_texts[kThreads];
static int thread_ok[kThreads];

static void* thread_main(void* arg) {
  int i = *(int*)arg;
  TarnelBuffer b;
  thread_texts[i] = buffer_last_error();
  b = buffer_last_error_details();
  thread_ok[i] = thread_texts[i][0] == '\0' && is_empty_details(b);
  buffer_free(b.ptr, b.len);
  /* Stay alive until every thread has recorded its text, so that no storage is reused. */
  pthread_barrier_wait(&barrier);
  return NULL;
}

static void test_last_error_per_thread(void) {
  pthread_t threads[kThreads];
  int ids[kThreads];
  int i, j, started = 0;
  const char* mine = buffer_last_error();
  pthread_barrier_init(&barrier, NULL, kThreads);
  for (i = 0; i < kThreads; ++i) {
    ids[i] = i;
    if (pthread_create(&threads[i], NULL, thread_main, &ids[i]) == 0) ++started;
  }
  CHECK(started == kThreads);
  for (i = 0; i < started; ++i)
    pthread_join(threads[i], NULL);
  pthread_barrier_destroy(&barrier);
  for (i = 0; i < kThreads; ++i) {
    CHECK(thread_ok[i]);
    CHECK(thread_texts[i] != mine);
    for (j = 0; j < i; ++j)
      CHECK(thread_texts[i] != thread_texts[j]);
  }
}

int main(void) {
  test_version();
  test_last_error_starts_empty();
  test_details_of_no_error();
  test_noop_frees();
  test_free_wipes_what_it_releases();
  test_free_stays_inside_the_block();
  test_last_error_per_thread();
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
