(module
  (memory (export "memory") 1 2)
  (global $heap (mut i32) (i32.const 1024))
  (func (export "alloc") (param i32) (result i32)
    (local $p i32)
    global.get $heap
    local.set $p
    global.get $heap
    local.get 0
    i32.add
    global.set $heap
    local.get $p)
  (func (export "dealloc") (param i32 i32))
  (func (export "execute") (param i32 i32) (result i64)
    (loop $l (br_if $l (i32.const 0)))
    i64.const 0)
  (data (i32.const 0) "hello"))
