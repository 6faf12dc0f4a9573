/* Test module: never returns, to prove the instruction budget stops it. */
#include "qm_rt.h"

static volatile qm_u32 counter;

QM_EXPORT("execute") qm_i64 execute(const char* input, qm_i32 len) {
  (void)input;
  (void)len;
  for (;;) counter++;
  return 0;
}
