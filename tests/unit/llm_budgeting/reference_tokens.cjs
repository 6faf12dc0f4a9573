// Prints, as JSON, the token ids the package's own encoder gives each text
// of a JSON array, special-token markers allowed.
//   usage: node reference_tokens.cjs PACKAGE_DIR ENCODING TEXTS_JSON
"use strict";
const fs = require("fs");
const path = require("path");

const [, , packageDir, encodingName, textsPath] = process.argv;
const { get_encoding } = require(path.join(packageDir, "tiktoken.cjs"));
const encoding = get_encoding(encodingName);
const texts = JSON.parse(fs.readFileSync(textsPath, "utf8"));
const out = texts.map((t) => Array.from(encoding.encode(t, "all")));
encoding.free();
process.stdout.write(JSON.stringify(out));
