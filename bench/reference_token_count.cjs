// Times the package's own encoder over the texts of a JSON array and prints
// the nanoseconds of one pass over all of them.
//   usage: node reference_token_count.cjs PACKAGE_DIR ENCODING TEXTS_JSON PASSES
"use strict";
const fs = require("fs");
const path = require("path");

const [, , packageDir, encodingName, textsPath, passesArg] = process.argv;
const { get_encoding } = require(path.join(packageDir, "tiktoken.cjs"));
const encoding = get_encoding(encodingName);
const texts = JSON.parse(fs.readFileSync(textsPath, "utf8"));
const passes = Number(passesArg) || 20;
let total = 0;
const pass = () => {
  for (const t of texts) total += encoding.encode(t, "all").length;
};
for (let i = 0; i < 3; ++i) pass();
const start = process.hrtime.bigint();
for (let i = 0; i < passes; ++i) pass();
const elapsed = process.hrtime.bigint() - start;
encoding.free();
process.stdout.write(JSON.stringify({ ns_per_pass: Number(elapsed) / passes, tokens: total }));
