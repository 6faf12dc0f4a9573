/* The tool modules' own small runtime: no libc, no imports. Memory comes
   from memory.grow; blocks are handed out by a first-fit free list. */
#ifndef QM_RT_H
#define QM_RT_H

typedef unsigned int qm_u32;
typedef unsigned long long qm_u64;
typedef int qm_i32;
typedef long long qm_i64;
typedef unsigned long qm_size;

#define QM_EXPORT(name) __attribute__((export_name(name)))

void* qm_alloc(qm_size size);
void qm_free(void* ptr, qm_size size);

void* memcpy(void* dst, const void* src, qm_size n);
void* memmove(void* dst, const void* src, qm_size n);
void* memset(void* dst, int c, qm_size n);
int memcmp(const void* a, const void* b, qm_size n);

/* Packs an answer for execute: pointer in the high half, length in the low. */
static inline qm_i64 qm_pack(const void* ptr, qm_u32 len) {
  return (qm_i64)(((qm_u64)(qm_u32)(unsigned long)ptr << 32) | (qm_u64)len);
}

#endif
