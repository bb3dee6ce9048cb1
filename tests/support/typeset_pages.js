// Typesets HTML pages as the notebook front-end does: MathJax 3.2 from its es5 components, the
// front-end's TeX settings (every TeX package and "require", $...$ and \(...\) inline, $$...$$ and
// \[...\] display, escapes and environments processed), the safe extension, assistive MathML, the
// CommonHTML output; liteDOM stands in for the browser's document.
//   node typeset_pages.js ES5_FOLDER < pages.json > typeset.json
// pages.json: a list of HTML fragments. typeset.json: for each, {"html": the fragment with its math
// typeset, "math": how many math items were found}. One typesetter serves every page in turn, as the
// notebook keeps one for the whole page, so what one page defines is seen by the next.
const fs = require('fs');
const path = require('path');

const es5 = path.resolve(process.argv[2]);
global.MathJax = {
  loader: {
    paths: {mathjax: es5},
    require: require,
    versionWarnings: false,
    load: ['core', 'adaptors/liteDOM', 'input/tex-base', '[tex]/all-packages', '[tex]/require', 'output/chtml',
           'output/chtml/fonts/tex', 'a11y/assistive-mml', 'ui/safe'],
  },
  tex: {
    inlineMath: [['$', '$'], ['\\(', '\\)']],
    displayMath: [['$$', '$$'], ['\\[', '\\]']],
    processEscapes: true,
    processEnvironments: true,
  },
  startup: {
    typeset: false,
    document: '<html><body></body></html>',
    ready() {
      MathJax.config.tex.packages = MathJax._.input.tex.AllPackages.AllPackages.concat('require');
      // The safe component extends the handler only where a window exists.
      MathJax.startup.extendHandler((handler) => MathJax._.ui.safe.SafeHandler.SafeHandler(handler));
      MathJax.startup.defaultReady();
    },
  },
};
require(path.join(es5, 'startup.js'));

const pages = JSON.parse(fs.readFileSync(0, 'utf8'));
MathJax.startup.promise.then(async () => {
  const adaptor = MathJax.startup.adaptor;
  const out = [];
  for (const page of pages) {
    const doc = MathJax.startup.getDocument('<html><head></head><body>' + page + '</body></html>');
    await MathJax._.mathjax.mathjax.handleRetriesFor(() => doc.render());
    out.push({html: adaptor.innerHTML(adaptor.body(doc.document)), math: Array.from(doc.math).length});
  }
  process.stdout.write(JSON.stringify(out));
}).catch((err) => {
  console.error(err);
  process.exit(1);
});
