/*
 * Supplies the heap and the basic memory functions of a WebAssembly module. An allocation reuses a
 * freed block of the same rounded size or takes new space at heap_top, growing linear memory by
 * pages when needed. Blocks in use carry no header, so whoever frees one must pass the size it was
 * allocated with.
 */
#include "qm_rt.h"

extern unsigned char __heap_base;

#define PAGE 65536u
#define ALIGN 8u

/* A free block records its size and the next free block. */
struct free_block {
  qm_size size;
  struct free_block* next;
};

static unsigned char* heap_top = 0;
static struct free_block* free_list = 0;

/* Works because ALIGN is a power of two: 13 becomes 16. */
static qm_size round_up(qm_size n) { return (n + ALIGN - 1) & ~(qm_size)(ALIGN - 1); }

void* qm_alloc(qm_size size) {
  if (size < 1) return 0;
  /* Even the smallest block must have room for the free-list record written into it later. */
  size = round_up(size < sizeof(struct free_block) ? sizeof(struct free_block) : size);
  struct free_block** link = &free_list;
  for (struct free_block* b = free_list; b; link = &b->next, b = b->next) {
    if (b->size == size) {
      *link = b->next;
      return b;
    }
  }
  if (heap_top == 0) heap_top = (unsigned char*)round_up((qm_size)&__heap_base);
  qm_size end = (qm_size)heap_top + size;
  qm_size have = __builtin_wasm_memory_size(0) * PAGE;
  if (end > have) {
    qm_size pages = (end - have + PAGE - 1) / PAGE;
    /* Running out of memory stops the module, so a null result means only a size of zero. */
    if (__builtin_wasm_memory_grow(0, pages) == (qm_size)-1) __builtin_trap();
  }
  void* out = heap_top;
  heap_top += size;
  return out;
}

void qm_free(void* ptr, qm_size size) {
  if (ptr == 0 || size < 1) return;
  struct free_block* b = (struct free_block*)ptr;
  b->size = round_up(size < sizeof(struct free_block) ? sizeof(struct free_block) : size);
  b->next = free_list;
  free_list = b;
}

/* The sign is tested before the cast, which would turn a negative size into a huge one. */
QM_EXPORT("alloc") void* alloc(qm_i32 size) { return size < 1 ? 0 : qm_alloc((qm_size)size); }

QM_EXPORT("dealloc") void dealloc(void* ptr, qm_i32 size) {
  if (size >= 1) qm_free(ptr, (qm_size)size);
}

/* With bulk memory these builtins become single memory.copy / memory.fill
   instructions instead of byte loops run by the interpreter. */
void* memcpy(void* dst, const void* src, qm_size n) {
  __builtin_memcpy(dst, src, n);
  return dst;
}

void* memmove(void* dst, const void* src, qm_size n) {
  unsigned char* d = dst;
  const unsigned char* s = src;
  /* The copy direction follows the addresses, so overlapping source bytes are read before they are
     overwritten. */
  if (d < s) {
    while (n--) *d++ = *s++;
  } else {
    while (n--) d[n] = s[n];
  }
  return dst;
}

void* memset(void* dst, int c, qm_size n) {
  __builtin_memset(dst, c, n);
  return dst;
}

int memcmp(const void* a, const void* b, qm_size n) {
  const unsigned char* x = a;
  const unsigned char* y = b;
  for (; n; --n, ++x, ++y) {
    if (*x != *y) return *x - *y;
  }
  return 0;
}
