// Bundles each preloaded library into one standalone script that assigns the
// library to a global variable. Usage: node build.mjs <output folder>
import { buildSync } from 'esbuild';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

const out = process.argv[2];
if (!out) {
  console.error('usage: node build.mjs <output folder>');
  process.exit(2);
}
mkdirSync(out, { recursive: true });

// file name, package, global name (the order is the order of loading).
const libraries = [
  ['buffer.js', 'buffer', 'Buffer'],
  ['lodash.js', 'lodash', 'lodash'],
  ['crypto-js.js', 'crypto-js', 'cryptoJs'],
  ['moment.js', 'moment', 'moment'],
  ['xml-js.js', 'xml-js', 'xmlJs'],
  ['formulajs.js', '@formulajs/formulajs', 'formulajsformulajs'],
  ['iconv-lite.js', 'iconv-lite', 'iconvLite'],
];

for (const [file, pkg, global] of libraries) {
  buildSync({
    stdin: { contents: `module.exports = require(${JSON.stringify(pkg)});`, resolveDir: process.cwd() },
    bundle: true,
    format: 'iife',
    globalName: global,
    platform: 'browser',
    target: 'es2020',
    // Node modules the libraries only try to load: left out, so the attempt
    // fails inside the library (the environment's `require` refuses them)
    // and it goes on without them. iconv-lite's string_decoder comes from
    // its npm port, a dependency of its own here.
    external: ['crypto', 'stream'],
    // The result is a top-level `var`: a global property of the environment.
    outfile: join(out, file),
    legalComments: 'none',
    logLevel: 'error',
  });
}
