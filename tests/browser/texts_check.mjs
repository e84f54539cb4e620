// The page's table of English meanings (browser/page/texts.js) against the reference and
// the control: every text the reference's tables list has the same meaning in the page's
// table and the other way round, the finger names agree too, and every text the control
// sends (its UTF-8 spellings in the text headers) has a meaning.
//
//   node texts_check.mjs --table <texts.js> --doc <page-interface.md> --texts <header> [<header> ...]
//
// Exit status: 0 passed, 1 failed.
import fs from 'node:fs';
import vm from 'node:vm';

const CJK = /[\u3400-\u9fff\uff00-\uffef\u3000-\u303f]/;

function option(name) {
  const i = process.argv.indexOf(name);
  if (i < 0 || i + 1 >= process.argv.length) throw new Error('missing ' + name);
  return process.argv[i + 1];
}

function headers() {
  const i = process.argv.indexOf('--texts');
  const out = [];
  for (let k = i + 1; i >= 0 && k < process.argv.length && !process.argv[k].startsWith('--'); ++k) {
    out.push(process.argv[k]);
  }
  if (out.length === 0) throw new Error('missing --texts');
  return out;
}

// The page's table, as the page's script defines it.
function pageTable(file) {
  const sandbox = {};
  vm.runInNewContext(fs.readFileSync(file, 'utf8'), sandbox, { filename: file });
  return sandbox.SentrovaTexts;
}

// The reference's pairs: a table cell holding a quoted Chinese text, the English in the cell
// after it; and the finger names, each followed by its English in brackets.
function docPairs(file, problems) {
  const text = fs.readFileSync(file, 'utf8');
  const pairs = new Map();
  const add = (chinese, english, where) => {
    if (pairs.has(chinese) && pairs.get(chinese) !== english)
      problems.push(`the reference gives "${chinese}" two meanings: "${pairs.get(chinese)}" and "${english}" ` +
        `(${where})`);
    pairs.set(chinese, english);
  };
  text.split('\n').forEach((line, n) => {
    if (!line.startsWith('|')) return;
    const cells = line.split('|').slice(1, -1).map((c) => c.trim());
    for (let i = 0; i + 1 < cells.length; ++i) {
      const m = /^"([^"]+)"$/.exec(cells[i]);
      if (m && CJK.test(m[1])) add(m[1], cells[i + 1], 'line ' + (n + 1));
    }
  });
  const names = /The finger names in these texts are ([^]*?)\n\n/.exec(text);
  if (!names) {
    problems.push('the reference has no paragraph of finger names');
  } else {
    for (const m of names[1].replace(/\s+/g, ' ').matchAll(/([\u4e00-\u9fff]+) \(([^)]+)\)/g)) {
      add(m[1], m[2], 'finger names');
    }
  }
  return pairs;
}

function controlTexts(files) {
  const out = new Set();
  for (const f of files) {
    for (const m of fs.readFileSync(f, 'utf8').matchAll(/"((?:[^"\\]|\\.)*)"/g)) if (CJK.test(m[1])) out.add(m[1]);
  }
  return out;
}

const problems = [];
const table = pageTable(option('--table'));
const doc = docPairs(option('--doc'), problems);
const sent = controlTexts(headers());
const keys = Object.keys(table.table);

for (const [chinese, english] of doc) {
  if (table.english(chinese) !== english)
    problems.push(`"${chinese}": the reference says "${english}", the page's table "${table.english(chinese)}"`);
}
for (const k of keys) if (!doc.has(k)) problems.push(`"${k}" is in the page's table but not in the reference`);
for (const t of sent) {
  if (table.english(t) === '') problems.push(`the control sends "${t}", which has no meaning in the page's table`);
}
if (table.english('no such text') !== '' || table.english(undefined) !== '') {
  problems.push('an unknown text has a meaning');
}

for (const p of problems) console.log('FAIL ' + p);
console.log(`${keys.length} texts in the page's table, ${doc.size} in the reference, ` +
  `${sent.size} sent by the control: ` +
  (problems.length === 0 ? 'they agree' : problems.length + ' problems'));
process.exit(problems.length === 0 ? 0 : 1);
