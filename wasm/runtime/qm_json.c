/*
 * Checks a JSON text in one pass and records the top-level members, then answers questions about
 * single members; a separate growable buffer writes JSON. Values are validated but not converted
 * while parsing: a member keeps a pointer to its raw text, which is decoded or tested for an
 * integer only on request. The input text must therefore outlive the parsed object and stay
 * unchanged. The scanners share one cursor that moves forward, and a 0 from any of them ends the
 * whole parse.
 */
#include "qm_json.h"

/* end points one past the last byte. The text need not end in NUL, so p is compared with end
   before each read. */
typedef struct {
  const unsigned char* p;
  const unsigned char* end;
} cursor;

/* JSON allows just these four bytes between tokens; the wider set in is_white_space is for decoded
   text. */
static void skip_ws(cursor* c) {
  while (c->p < c->end && (*c->p == ' ' || *c->p == '\t' || *c->p == '\n' || *c->p == '\r')) c->p++;
}

static int hex_digit(unsigned char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

/* The cursor moves only when all four digits are valid; "00e9" gives 0xE9. */
static int read_hex4(cursor* c, qm_u32* out) {
  if (c->end - c->p < 4) return 0;
  qm_u32 v = 0;
  for (int i = 0; i < 4; ++i) {
    int d = hex_digit(c->p[i]);
    if (d < 0) return 0;
    v = (v << 4) | (qm_u32)d;
  }
  c->p += 4;
  *out = v;
  return 1;
}

/* Writes one to four bytes without checking room or range, so the caller must supply both. For
   example, 0x20AC becomes E2 82 AC. */
static qm_u32 put_utf8(unsigned char* out, qm_u32 cp) {
  if (cp < 0x80) {
    out[0] = (unsigned char)cp;
    return 1;
  }
  if (cp < 0x800) {
    out[0] = (unsigned char)(0xC0 | (cp >> 6));
    out[1] = (unsigned char)(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = (unsigned char)(0xE0 | (cp >> 12));
    out[1] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
    out[2] = (unsigned char)(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = (unsigned char)(0xF0 | (cp >> 18));
  out[1] = (unsigned char)(0x80 | ((cp >> 12) & 0x3F));
  out[2] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F));
  out[3] = (unsigned char)(0x80 | (cp & 0x3F));
  return 4;
}

/* Reads one UTF-8 sequence; 0 for malformed, overlong or surrogate forms. */
static int read_utf8(const unsigned char** p, const unsigned char* end, qm_u32* cp) {
  const unsigned char* s = *p;
  /* The first byte is read unchecked, so the caller must make sure that *p lies before end. */
  unsigned char b = s[0];
  qm_u32 n, v, min;
  if (b < 0x80) {
    *cp = b;
    *p = s + 1;
    return 1;
  }
  /* n is the number of continuation bytes and min the smallest code point that needs this length.
     The bytes C0 80 decode to 0, below 0x80, and are refused as overlong. */
  if ((b & 0xE0) == 0xC0) {
    n = 1, v = b & 0x1F, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 2, v = b & 0x0F, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 3, v = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if ((qm_u32)(end - s) <= n) return 0;
  for (qm_u32 i = 1; i <= n; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    v = (v << 6) | (s[i] & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  *p = s + n + 1;
  return 1;
}

/* Scans a string after its opening quote; decodes into out when given. */
static int scan_string(cursor* c, unsigned char* out, qm_u32* out_len) {
  /* Bytes are counted only when out is given; a scan that merely validates leaves this at 0. */
  qm_u32 n = 0;
  while (c->p < c->end) {
    unsigned char b = *c->p;
    if (b == '"') {
      c->p++;
      if (out_len) *out_len = n;
      return 1;
    }
    if (b < 0x20) return 0;
    if (b == '\\') {
      c->p++;
      if (c->p >= c->end) return 0;
      unsigned char e = *c->p++;
      qm_u32 cp;
      switch (e) {
        case '"': cp = '"'; break;
        case '\\': cp = '\\'; break;
        case '/': cp = '/'; break;
        case 'b': cp = '\b'; break;
        case 'f': cp = '\f'; break;
        case 'n': cp = '\n'; break;
        case 'r': cp = '\r'; break;
        case 't': cp = '\t'; break;
        case 'u': {
          if (!read_hex4(c, &cp)) return 0;
          /* A low surrogate may only follow a high one. The pair D83D DE00 gives 0x10000 + (0x3D
             << 10) + 0x200 = 0x1F600. */
          if (cp >= 0xDC00 && cp <= 0xDFFF) return 0;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            qm_u32 low;
            if (c->end - c->p < 2 || c->p[0] != '\\' || c->p[1] != 'u') return 0;
            c->p += 2;
            if (!read_hex4(c, &low) || low < 0xDC00 || low > 0xDFFF) return 0;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          break;
        }
        default: return 0;
      }
      if (out) n += put_utf8(out + n, cp);
      continue;
    }
    const unsigned char* start = c->p;
    qm_u32 cp;
    if (!read_utf8(&c->p, c->end, &cp)) return 0;
    if (out) {
      memcpy(out + n, start, (qm_size)(c->p - start));
      n += (qm_u32)(c->p - start);
    }
  }
  return 0;
}

static int scan_digits(cursor* c) {
  const unsigned char* start = c->p;
  while (c->p < c->end && *c->p >= '0' && *c->p <= '9') c->p++;
  return c->p > start;
}

static int scan_number(cursor* c) {
  if (c->p < c->end && *c->p == '-') c->p++;
  if (c->p >= c->end) return 0;
  /* Nothing may follow a leading zero but a fraction or exponent. In "012" the scan stops after
     the 0, and the caller then fails on the 1. */
  if (*c->p == '0') {
    c->p++;
  } else if (!scan_digits(c)) {
    return 0;
  }
  if (c->p < c->end && *c->p == '.') {
    c->p++;
    if (!scan_digits(c)) return 0;
  }
  if (c->p < c->end && (*c->p == 'e' || *c->p == 'E')) {
    c->p++;
    if (c->p < c->end && (*c->p == '+' || *c->p == '-')) c->p++;
    if (!scan_digits(c)) return 0;
  }
  return 1;
}

static int scan_literal(cursor* c, const char* word) {
  qm_size n = qm_strlen(word);
  if ((qm_size)(c->end - c->p) < n || memcmp(c->p, word, n) != 0) return 0;
  c->p += n;
  return 1;
}

/* Declared ahead because arrays and objects scan their contents through it and it calls them in
   turn. */
static int scan_value(cursor* c, int depth, qm_json_kind* kind, qm_u32* elements);

/* Arrays and objects after their opening bracket. */
static int scan_array(cursor* c, int depth, qm_u32* elements) {
  qm_u32 n = 0;
  skip_ws(c);
  if (c->p < c->end && *c->p == ']') {
    c->p++;
    *elements = 0;
    return 1;
  }
  for (;;) {
    qm_json_kind k;
    qm_u32 e;
    if (!scan_value(c, depth, &k, &e)) return 0;
    n++;
    skip_ws(c);
    if (c->p >= c->end) return 0;
    if (*c->p == ']') {
      c->p++;
      *elements = n;
      return 1;
    }
    /* After a comma another value must come, so "[1,]" fails when scan_value meets the bracket. */
    if (*c->p++ != ',') return 0;
  }
}

static int scan_object(cursor* c, int depth) {
  skip_ws(c);
  if (c->p < c->end && *c->p == '}') {
    c->p++;
    return 1;
  }
  for (;;) {
    qm_json_kind k;
    qm_u32 e;
    skip_ws(c);
    /* Keys inside nested objects are checked but not kept, hence no output buffer. */
    if (c->p >= c->end || *c->p++ != '"' || !scan_string(c, 0, 0)) return 0;
    skip_ws(c);
    if (c->p >= c->end || *c->p++ != ':') return 0;
    if (!scan_value(c, depth, &k, &e)) return 0;
    skip_ws(c);
    if (c->p >= c->end) return 0;
    if (*c->p == '}') {
      c->p++;
      return 1;
    }
    if (*c->p++ != ',') return 0;
  }
}

/* depth counts the containers already open. The top-level object passes 1, so 127 more can nest
   inside it before the limit of 128 refuses the next. The kind is set from the first byte and
   means something only when the scan succeeds. */
static int scan_value(cursor* c, int depth, qm_json_kind* kind, qm_u32* elements) {
  skip_ws(c);
  if (c->p >= c->end) return 0;
  *elements = 0;
  switch (*c->p) {
    case '{':
      if (depth >= QM_JSON_MAX_DEPTH) return 0;
      c->p++;
      *kind = QM_JSON_OBJECT;
      return scan_object(c, depth + 1);
    case '[':
      if (depth >= QM_JSON_MAX_DEPTH) return 0;
      c->p++;
      *kind = QM_JSON_ARRAY;
      return scan_array(c, depth + 1, elements);
    case '"':
      c->p++;
      *kind = QM_JSON_STRING;
      return scan_string(c, 0, 0);
    case 't': *kind = QM_JSON_BOOL; return scan_literal(c, "true");
    case 'f': *kind = QM_JSON_BOOL; return scan_literal(c, "false");
    case 'n': *kind = QM_JSON_NULL; return scan_literal(c, "null");
    default: *kind = QM_JSON_NUMBER; return scan_number(c);
  }
}

/* Room doubles from 16 members. The old array is freed with its old capacity, since qm_free must
   be told the size that was allocated. The result is always 1 because qm_alloc traps when memory
   runs out. */
static int push_member(qm_object* obj, qm_u32* cap, const qm_member* m) {
  if (obj->count == *cap) {
    qm_u32 next = *cap ? *cap * 2 : 16;
    qm_member* grown = qm_alloc((qm_size)next * sizeof(qm_member));
    if (obj->count) memcpy(grown, obj->members, (qm_size)obj->count * sizeof(qm_member));
    qm_free(obj->members, (qm_size)*cap * sizeof(qm_member));
    obj->members = grown;
    *cap = next;
  }
  obj->members[obj->count++] = *m;
  return 1;
}

/* Use the object only after a 1: on a 0 it may already hold the members read before the error. */
int qm_json_parse_object(const char* text, qm_u32 len, qm_object* out) {
  cursor c = {(const unsigned char*)text, (const unsigned char*)text + len};
  qm_u32 cap = 0;
  out->members = 0;
  out->count = 0;
  if (text == 0 || len == 0) return 0;
  /* Decoded keys are never longer than their raw text. */
  unsigned char* keys = qm_alloc(len);
  /* Decoded keys lie end to end in one block without terminators, so used marks where the next one
     starts and key_len is the only sign of where it ends. */
  qm_u32 used = 0;
  skip_ws(&c);
  if (c.p >= c.end || *c.p++ != '{') return 0;
  skip_ws(&c);
  if (c.p < c.end && *c.p == '}') {
    c.p++;
  } else {
    for (;;) {
      qm_member m;
      qm_u32 key_len;
      skip_ws(&c);
      if (c.p >= c.end || *c.p++ != '"' || !scan_string(&c, keys + used, &key_len)) return 0;
      m.key = (const char*)keys + used;
      m.key_len = key_len;
      used += key_len;
      skip_ws(&c);
      if (c.p >= c.end || *c.p++ != ':') return 0;
      skip_ws(&c);
      const unsigned char* start = c.p;
      if (!scan_value(&c, 1, &m.kind, &m.elements)) return 0;
      m.value = (const char*)start;
      m.value_len = (qm_u32)(c.p - start);
      push_member(out, &cap, &m);
      skip_ws(&c);
      if (c.p >= c.end) return 0;
      if (*c.p == '}') {
        c.p++;
        break;
      }
      if (*c.p++ != ',') return 0;
    }
  }
  skip_ws(&c);
  return c.p == c.end;
}

/* Searching from the end makes the last duplicate win: in {"id":1,"id":2} the key resolves to 2. */
const qm_member* qm_object_find(const qm_object* obj, const char* key) {
  qm_size n = qm_strlen(key);
  for (qm_u32 i = obj->count; i > 0; --i) {
    const qm_member* m = &obj->members[i - 1];
    if (m->key_len == n && memcmp(m->key, key, n) == 0) return m;
  }
  return 0;
}

int qm_json_is_integer(const qm_member* m) {
  if (m == 0 || m->kind != QM_JSON_NUMBER) return 0;
  const char* p = m->value;
  const char* end = p + m->value_len;
  int negative = 0;
  if (p < end && *p == '-') {
    negative = 1;
    p++;
  }
  /* The negative range reaches one further. Testing v against (limit - d) / 10 before multiplying
     keeps v from overflowing: 9223372036854775807 passes, while a final 8 is refused unless a
     minus sign precedes it. */
  qm_u64 limit = negative ? 9223372036854775808ull : 9223372036854775807ull;
  qm_u64 v = 0;
  for (; p < end; ++p) {
    if (*p < '0' || *p > '9') return 0;
    qm_u64 d = (qm_u64)(*p - '0');
    if (v > (limit - d) / 10) return 0;
    v = v * 10 + d;
  }
  return 1;
}

/* The raw text starts with the quote, so scanning begins one byte later. The block has
   m->value_len bytes, and that, not the returned length, is the size to free it with. */
qm_i32 qm_json_decode_string(const qm_member* m, char** out) {
  if (m == 0 || m->kind != QM_JSON_STRING) return -1;
  cursor c = {(const unsigned char*)m->value + 1, (const unsigned char*)m->value + m->value_len};
  char* buf = qm_alloc(m->value_len);
  qm_u32 n = 0;
  if (!scan_string(&c, (unsigned char*)buf, &n)) return -1;
  *out = buf;
  return (qm_i32)n;
}

static int is_white_space(qm_u32 cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

/* Malformed UTF-8 counts as not blank. */
int qm_text_is_blank(const char* s, qm_u32 n) {
  const unsigned char* p = (const unsigned char*)s;
  const unsigned char* end = p + n;
  while (p < end) {
    qm_u32 cp;
    if (!read_utf8(&p, end, &cp) || !is_white_space(cp)) return 0;
  }
  return 1;
}

qm_size qm_strlen(const char* s) {
  qm_size n = 0;
  while (s[n]) n++;
  return n;
}

/* Capacity doubles until the text fits: 250 bytes in a buffer of 256 plus 300 more gives 1024. The
   old block is freed before s is copied, so s must not point into this buffer. */
void qm_buf_put(qm_buf* b, const char* s, qm_u32 n) {
  if (b->len + n > b->cap) {
    qm_u32 next = b->cap ? b->cap : 256;
    while (next < b->len + n) next *= 2;
    char* grown = qm_alloc(next);
    if (b->len) memcpy(grown, b->data, b->len);
    qm_free(b->data, b->cap);
    b->data = grown;
    b->cap = next;
  }
  memcpy(b->data + b->len, s, n);
  b->len += n;
}

void qm_buf_puts(qm_buf* b, const char* s) { qm_buf_put(b, s, (qm_u32)qm_strlen(s)); }

void qm_buf_put_string(qm_buf* b, const char* s, qm_u32 n) {
  static const char hex[] = "0123456789abcdef";
  qm_buf_put(b, "\"", 1);
  qm_u32 run = 0;
  for (qm_u32 i = 0; i < n; ++i) {
    unsigned char ch = (unsigned char)s[i];
    if (ch != '"' && ch != '\\' && ch >= 0x20) continue;
    qm_buf_put(b, s + run, i - run);
    run = i + 1;
    if (ch == '"' || ch == '\\') {
      char esc[2] = {'\\', (char)ch};
      qm_buf_put(b, esc, 2);
    } else {
      char esc[6] = {'\\', 'u', '0', '0', hex[ch >> 4], hex[ch & 15]};
      qm_buf_put(b, esc, 6);
    }
  }
  qm_buf_put(b, s + run, n - run);
  qm_buf_put(b, "\"", 1);
}

/* The growing block is freed and the fields are cleared, so the buffer can be filled again from
   empty. */
qm_i64 qm_buf_answer(qm_buf* b) {
  char* out = qm_alloc(b->len);
  if (b->len) memcpy(out, b->data, b->len);
  qm_free(b->data, b->cap);
  qm_u32 n = b->len;
  b->data = 0;
  b->len = b->cap = 0;
  return qm_pack(out, n);
}
