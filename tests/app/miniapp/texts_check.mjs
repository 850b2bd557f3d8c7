// The players' app's texts: every key its modules use is in the English and
// the Russian table, both tables have the same keys with the same {name}
// placeholders, and every server message the app knows has its text in both.
//
// usage: node texts_check.mjs <server binary> <sign-init-data binary> <source dir> <build dir>
import { readdirSync, readFileSync } from "node:fs";
import { join, resolve } from "node:path";

// A module of plain data, loaded from its text (no package type needed).
const load = (path) => import("data:text/javascript," + encodeURIComponent(readFileSync(path, "utf8")));

const sourceDir = resolve(process.argv[4]);
const web = join(sourceDir, "src/app/miniapp/web");
const { TABLES } = await load(join(web, "texts.js"));
const { SERVER_MESSAGES } = await load(join(sourceDir, "src/app/webshared/web/texts.js"));

const problems = [];
const { en, ru } = TABLES;
const placeholders = (text) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort().join();
for (const key of new Set([...Object.keys(en), ...Object.keys(ru)])) {
  if (!(key in en)) problems.push(`"${key}" is in the Russian table only`);
  else if (!(key in ru)) problems.push(`"${key}" has no Russian text`);
  else if (placeholders(en[key]) !== placeholders(ru[key])) problems.push(`"${key}": placeholders differ`);
}

// t('key') in the modules, the keys they name in tables of their own, and
// the texts of the app's stop screens (t(kind + 'Title'), t(kind + 'Text')).
let used = 0;
for (const key of ["expiredTitle", "expiredText", "refusedTitle", "outsideTitle", "outsideText"])
  if (!(key in en)) problems.push(`the stop screen's "${key}" is missing`);
for (const file of readdirSync(web).filter((f) => f.endsWith(".js") && f !== "texts.js")) {
  const text = readFileSync(join(web, file), "utf8");
  for (const m of text.matchAll(/\bt\('([A-Za-z]+)'/g)) {
    used++;
    if (!(m[1] in en)) problems.push(`${file} uses "${m[1]}", which no table has`);
  }
  for (const m of text.matchAll(/'((?:entry|status|delivery|scanIntro)[A-Z][A-Za-z]+)'/g))
    if (!(m[1] in en)) problems.push(`${file} names "${m[1]}", which no table has`);
}
for (const [message, key] of SERVER_MESSAGES)
  if (!(key in en) || !(key in ru)) problems.push(`the server's "${message}" (${key}) has no text in both tables`);

if (used < 50) problems.push(`only ${used} uses of t() found: the scan is broken`);
if (problems.length) {
  console.error("FAIL: " + problems.join("\nFAIL: "));
  process.exit(1);
}
console.log(`texts check passed: ${Object.keys(en).length} keys in English and Russian, ${used} uses, ` +
            `${SERVER_MESSAGES.length} server messages`);
