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
  test_last_error_per_thread();
  printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
