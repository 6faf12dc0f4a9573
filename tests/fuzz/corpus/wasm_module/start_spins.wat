(module
  (func $start (local i32)
    (loop $spin
      local.get 0
      i32.const 1
      i32.add
      local.tee 0
      br $spin))
  (start $start))
