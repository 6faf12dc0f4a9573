/*
 * Turns one call's JSON arguments into an answer, either a refusal or a capability request.
 * qm_tool_execute parses the input, checks user_id when the tool asks for it, picks a row with
 * find_row and runs check_needs; only then does capability_call write the request. The first check
 * that fails decides the answer. Both kinds of answer are JSON text built in a qm_buf and returned
 * through qm_buf_answer.
 */
#include "qm_tool.h"

#include "qm_json.h"

static qm_i64 invalid_args(const char* message, qm_u32 n) {
  qm_buf b = {0, 0, 0};
  qm_buf_puts(&b, "{\"code\":\"invalid_args\",\"error\":");
  qm_buf_put_string(&b, message, n);
  qm_buf_puts(&b, ",\"status\":\"error\"}");
  return qm_buf_answer(&b);
}

static qm_i64 refuse(const char* message) { return invalid_args(message, (qm_u32)qm_strlen(message)); }

/* A null member meets no kind, so callers can pass the result of qm_object_find straight in. */
static int satisfies(const qm_member* m, qm_need_kind kind) {
  if (m == 0) return 0;
  switch (kind) {
    case QM_NEED_STRING: return m->kind == QM_JSON_STRING;
    case QM_NEED_INTEGER:
    /* The same test as QM_NEED_INTEGER; check_needs accepts the not-given case through none_given. */
    case QM_NEED_INTEGER_IF_GIVEN: return qm_json_is_integer(m);
    case QM_NEED_NONEMPTY_ARRAY: return m->kind == QM_JSON_ARRAY && m->elements > 0;
    case QM_NEED_NONBLANK_STRING: {
      char* text;
      qm_i32 n = qm_json_decode_string(m, &text);
      /* n > 0 comes first, so a negative result never reaches the unsigned cast. */
      return n > 0 && !qm_text_is_blank(text, (qm_u32)n);
    }
  }
  return 0;
}

static int none_given(const qm_object* input, const qm_need* need) {
  for (qm_u32 k = 0; k < 4 && need->keys[k]; ++k) {
    const qm_member* m = qm_object_find(input, need->keys[k]);
    if (m != 0 && m->kind != QM_JSON_NULL) return 0;
  }
  return 1;
}

/* The first unmet need's refusal, or 0 when all are met. */
static qm_i64 check_needs(const qm_object* input, const qm_action_row* row) {
  /* A null first key ends the list, so a row may fill fewer than three needs. */
  for (qm_u32 i = 0; i < 3 && row->needs[i].keys[0]; ++i) {
    const qm_need* need = &row->needs[i];
    int met = 0;
    for (qm_u32 k = 0; k < 4 && need->keys[k] && !met; ++k) {
      met = satisfies(qm_object_find(input, need->keys[k]), need->kind);
    }
    if (!met && need->kind == QM_NEED_INTEGER_IF_GIVEN) met = none_given(input, need);
    if (met) continue;
    /* Picks the text by the first key given: run_at as a string gets its given text, while an
       absent run_at falls through to "Missing run_at". */
    for (qm_u32 k = 0; k < 4 && need->keys[k]; ++k) {
      const qm_member* m = qm_object_find(input, need->keys[k]);
      if (m == 0 || m->kind == QM_JSON_NULL) continue;
      if (need->given[k]) return refuse(need->given[k]);
      break;
    }
    if (need->message) return refuse(need->message);
    qm_buf b = {0, 0, 0};
    qm_buf_puts(&b, "Missing ");
    qm_buf_puts(&b, need->keys[0]);
    qm_i64 out = invalid_args(b.data, b.len);
    /* Freed only now, because invalid_args reads this text while quoting it into its own buffer. */
    qm_free(b.data, b.cap);
    return out;
  }
  return 0;
}

static const qm_action_row* find_row(const qm_tool* tool, const qm_object* input) {
  if (tool->rows[0].action == 0) return &tool->rows[0];
  char* action;
  qm_i32 n = qm_json_decode_string(qm_object_find(input, "action"), &action);
  if (n < 0) return 0;
  for (qm_u32 r = 0; r < tool->row_count; ++r) {
    const char* word = tool->rows[r].action;
    /* Equal lengths are required first, so "list" can't match a longer word that starts with it. */
    if (qm_strlen(word) == (qm_u32)n && memcmp(word, action, (qm_u32)n) == 0) return &tool->rows[r];
  }
  return 0;
}

/* 32-bit FNV-1a; the unsigned product wraps by design, and the cast keeps bytes above 127 from
   being sign-extended. */
static qm_u32 key_hash(const qm_member* m) {
  qm_u32 h = 2166136261u;
  for (qm_u32 i = 0; i < m->key_len; ++i) h = (h ^ (unsigned char)m->key[i]) * 16777619u;
  return h;
}

static int same_key(const qm_member* a, const qm_member* b) {
  return a->key_len == b->key_len && memcmp(a->key, b->key, a->key_len) == 0;
}

/* Marks the members that a later repeat of their key overrides. A hash table
   keeps this linear: an input may carry tens of thousands of keys. */
static unsigned char* overridden_members(const qm_object* input) {
  unsigned char* dropped = qm_alloc(input->count ? input->count : 1);
  memset(dropped, 0, input->count ? input->count : 1);
  /* A power of two lets the mask replace a modulo, and at least twice the count leaves empty slots
     to end each probe: 9 members give 32. */
  qm_u32 size = 16;
  while (size < input->count * 2) size *= 2;
  qm_u32* slots = qm_alloc((qm_size)size * sizeof(qm_u32));
  memset(slots, 0, (qm_size)size * sizeof(qm_u32));
  for (qm_u32 i = 0; i < input->count; ++i) {
    const qm_member* m = &input->members[i];
    qm_u32 s = key_hash(m) & (size - 1);
    while (slots[s] && !same_key(&input->members[slots[s] - 1], m)) s = (s + 1) & (size - 1);
    /* A slot holds index + 1, as 0 means empty. For keys a, b, a the third member marks dropped[0]
       and takes over the slot, so a further a would mark dropped[2]. */
    if (slots[s]) dropped[slots[s] - 1] = 1;
    slots[s] = i + 1;
  }
  qm_free(slots, (qm_size)size * sizeof(qm_u32));
  return dropped;
}

/* args are the input as it came, a repeated key once with its later value. */
static qm_i64 capability_call(const qm_object* input, const char* capability) {
  unsigned char* dropped = overridden_members(input);
  qm_buf b = {0, 0, 0};
  qm_buf_puts(&b, "{\"abi_version\":1,\"capability_call\":{\"args\":{");
  /* A flag rather than i == 0, since member 0 may itself be dropped and the comma must follow what
     was written. */
  int first = 1;
  for (qm_u32 i = 0; i < input->count; ++i) {
    const qm_member* m = &input->members[i];
    if (dropped[i]) continue;
    if (!first) qm_buf_put(&b, ",", 1);
    first = 0;
    qm_buf_put_string(&b, m->key, m->key_len);
    qm_buf_put(&b, ":", 1);
    qm_buf_put(&b, m->value, m->value_len);
  }
  qm_buf_puts(&b, "},\"name\":");
  qm_buf_put_string(&b, capability, (qm_u32)qm_strlen(capability));
  qm_buf_puts(&b, "},\"status\":\"capability_call\"}");
  return qm_buf_answer(&b);
}

qm_i64 qm_tool_execute(const qm_tool* tool, const char* input, qm_i32 len) {
  qm_object args;
  /* len < 1 is tested before the cast, which would turn a negative length into a huge one. */
  if (input == 0 || len < 1 || !qm_json_parse_object(input, (qm_u32)len, &args)) {
    return refuse("Input must be a JSON object");
  }
  if (tool->needs_user) {
    const qm_member* user = qm_object_find(&args, "user_id");
    if (user == 0 || user->kind != QM_JSON_STRING) return refuse("Missing user_id");
  }
  const qm_action_row* row = find_row(tool, &args);
  if (row == 0) return refuse("Unsupported action");
  qm_i64 refusal = check_needs(&args, row);
  if (refusal) return refusal;
  return capability_call(&args, row->capability);
}
