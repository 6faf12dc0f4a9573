/* The modules' JSON reader and writer. The reader checks a whole document
   (nesting is limited, so hostile input cannot exhaust the stack) and keeps
   the members of the top-level object as decoded keys over raw value text;
   the writer appends to a growable buffer. */
#ifndef QM_JSON_H
#define QM_JSON_H

#include "qm_rt.h"

#define QM_JSON_MAX_DEPTH 128

typedef enum { QM_JSON_NULL, QM_JSON_BOOL, QM_JSON_NUMBER, QM_JSON_STRING, QM_JSON_ARRAY, QM_JSON_OBJECT } qm_json_kind;

typedef struct {
  const char* key; /* decoded UTF-8, not NUL-terminated */
  qm_u32 key_len;
  const char* value; /* the value's raw JSON text */
  qm_u32 value_len;
  qm_json_kind kind;
  qm_u32 elements; /* element count of an array */
} qm_member;

typedef struct {
  qm_member* members; /* in input order, repeated keys included */
  qm_u32 count;
} qm_object;

/* 1 when text holds exactly one JSON object (white space around it allowed). */
int qm_json_parse_object(const char* text, qm_u32 len, qm_object* out);

/* The member a key resolves to: its last occurrence, or 0. */
const qm_member* qm_object_find(const qm_object* obj, const char* key);

/* A number without fraction or exponent in the signed 64-bit range. */
int qm_json_is_integer(const qm_member* m);

/* Decodes a string member into a fresh block; returns its length, or -1
   when the member is not a string. */
qm_i32 qm_json_decode_string(const qm_member* m, char** out);

/* 1 when every code point of the UTF-8 text is white space (also when empty). */
int qm_text_is_blank(const char* s, qm_u32 n);

qm_size qm_strlen(const char* s);

typedef struct {
  char* data;
  qm_u32 len;
  qm_u32 cap;
} qm_buf;

void qm_buf_put(qm_buf* b, const char* s, qm_u32 n);
void qm_buf_puts(qm_buf* b, const char* s);
/* Appends the text as a quoted, escaped JSON string. */
void qm_buf_put_string(qm_buf* b, const char* s, qm_u32 n);
/* Moves the text into a block of exactly its length and packs it for the host. */
qm_i64 qm_buf_answer(qm_buf* b);

#endif
