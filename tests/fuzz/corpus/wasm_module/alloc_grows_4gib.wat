(module (memory (export "memory") 1)
  (func (export "alloc") (param i32) (result i32) (drop (memory.grow (i32.const 65535))) (i32.const 0)))
