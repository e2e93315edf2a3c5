// Injected into a copy of the report page for the browser test: every text
// of every chart but the Pareto (whose names are turned) against every other
// of its chart and against the chart's frame, as the browser lays them out,
// and every table against a screen's width.
// The findings go into the page, which the browser then dumps.
(function () {
  var bad = [], n = 0, eps = 0.5;
  function meet(a, b) {
    return a.left < b.right - eps && b.left < a.right - eps && a.top < b.bottom - eps && b.top < a.bottom - eps;
  }
  document.querySelectorAll('svg').forEach(function (svg) {
    var kind = svg.getAttribute('class');
    if (kind === 'pareto') return;
    var frame = svg.getBoundingClientRect(), title = svg.querySelector('title').textContent;
    var texts = Array.prototype.map.call(svg.querySelectorAll('text'), function (t) {
      return { s: t.textContent, r: t.getBoundingClientRect() };
    });
    texts.forEach(function (a, i) {
      n++;
      if (a.r.left < frame.left - eps || a.r.right > frame.right + eps || a.r.top < frame.top - eps ||
          a.r.bottom > frame.bottom + eps)
        bad.push(title + ': "' + a.s + '" runs past the chart');
      for (var j = i + 1; j < texts.length; j++)
        if (meet(a.r, texts[j].r)) bad.push(title + ': "' + a.s + '" overlaps "' + texts[j].s + '"');
    });
  });
  // Every table fits a screen 1280 pixels wide.
  document.querySelectorAll('table').forEach(function (t) {
    var r = t.getBoundingClientRect();
    if (r.right > 1280 + eps) bad.push('a table of ' + t.rows[0].cells.length + ' columns ends at ' + r.right + ' px');
  });
  var out = document.createElement('pre');
  out.id = 'label-check';
  out.textContent = 'labels checked: ' + n + '\n' + bad.join('\n') + '\n';
  document.body.appendChild(out);
})();
