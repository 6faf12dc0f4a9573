/* Test module: answers {"echo":<input>,"status":"ok"}. */
#include "qm_rt.h"

static const char head[] = "{\"echo\":";
static const char tail[] = ",\"status\":\"ok\"}";

QM_EXPORT("execute") qm_i64 execute(const char* input, qm_i32 len) {
  if (input == 0 || len < 1) len = 0;
  /* sizeof counts the closing NUL, which the answer leaves out: for the input {} this is 8 + 2 +
     15 = 25 bytes. */
  qm_u32 n = (sizeof head - 1) + (qm_u32)len + (sizeof tail - 1);
  char* out = qm_alloc(n);
  memcpy(out, head, sizeof head - 1);
  if (len) memcpy(out + sizeof head - 1, input, (qm_size)len);
  memcpy(out + sizeof head - 1 + len, tail, sizeof tail - 1);
  return qm_pack(out, n);
}
