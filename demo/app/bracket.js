// Sample brackets for the hall screen: four weight classes of eight, drawn as SVG slides the way
// the tournament app posts them (one SVG document per slide, white card, 1600 by 900), labelled in
// the page's language (i18n.js).
"use strict";
var Brackets = (function () {
  var CLASSES = [
    { k: "m63", mat: 1, names: ["A. Korsak", "D. Venn", "P. Ilmar", "S. Otto", "R. Haldin", "T. Brask", "M. Oriel", "K. Lunde"] },
    { k: "m70", mat: 2, names: ["E. Marsh", "J. Toller", "V. Ansel", "L. Corvin", "N. Petrel", "B. Halloway", "I. Stark", "O. Reyes"] },
    { k: "w57", mat: 1, names: ["A. Lind", "C. Moreau", "H. Berg", "Y. Sato", "F. Odell", "G. Varga", "L. Kerr", "M. Quist"] },
    { k: "w63", mat: 2, names: ["S. Novak", "E. Dahl", "R. Aston", "T. Ivers", "B. Kemp", "N. Lowe", "P. Serra", "V. Holm"] }
  ];

  // Winners per round as indexes into the round's pairs: 0 the upper, 1 the lower competitor.
  // Quarter-finals and semi-finals decided, finals open: "change a result" decides or flips them.
  function sample() {
    var now = new Date().toISOString();
    return CLASSES.map(function (c, i) {
      return { k: c.k, label: I18N.t("br." + c.k), mat: c.mat, names: c.names.slice(), qf: [0, 1, i % 2, 0], sf: [i % 2, 1], fin: null, at: now };
    });
  }

  function esc(s) {
    return String(s).replace(/[&<>"]/g, function (ch) { return { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;" }[ch]; });
  }

  // Competitors of each round, from the winners of the round before.
  function rounds(b) {
    var r0 = b.names;
    var r1 = b.qf.map(function (w, i) { return r0[i * 2 + w]; });
    var r2 = b.sf.map(function (w, i) { return r1[i * 2 + w]; });
    var champ = b.fin === null ? "" : r2[b.fin];
    return [r0, r1, r2, [champ]];
  }

  function svg(b, title) {
    var rs = rounds(b);
    var W = 1600, H = 900, top = 180, colX = [60, 440, 820, 1200], boxW = 330, boxH = 56;
    var out = ['<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ' + W + " " + H + '" width="' + W + '" height="' + H + '" font-family="system-ui, Segoe UI, Roboto, sans-serif">'];
    out.push('<rect width="' + W + '" height="' + H + '" fill="#ffffff"/>');
    out.push('<text x="60" y="78" font-size="46" font-weight="800" fill="#0f1a33">' + esc(b.label) + "</text>");
    out.push('<text x="60" y="118" font-size="26" fill="#6b7896">' + esc(title + I18N.t("br.sub", b.mat)) + "</text>");
    I18N.t("br.cols").forEach(function (t, c) {
      out.push('<text x="' + colX[c] + '" y="' + (top - 8) + '" font-size="22" fill="#9aa8c7">' + t + "</text>");
    });
    var span = H - top - 40;
    var centres = [];
    rs.forEach(function (list, c) {
      var n = list.length, step = span / n;
      centres[c] = [];
      list.forEach(function (name, i) {
        var cy = top + step * (i + 0.5);
        centres[c].push(cy);
        var next = rs[c + 1];
        var won = next && name && next[Math.floor(i / 2)] === name;
        var champ = c === 3 && name;
        out.push('<rect x="' + colX[c] + '" y="' + (cy - boxH / 2) + '" width="' + boxW + '" height="' + boxH + '" rx="10" fill="' +
          (champ ? "#d9b25f" : won ? "#e9f2ff" : "#f3f5f9") + '" stroke="' + (won || champ ? "#3a5fae" : "#d5dbe6") + '" stroke-width="2"/>');
        out.push('<text x="' + (colX[c] + 18) + '" y="' + (cy + 9) + '" font-size="26" font-weight="' + (won || champ ? 700 : 400) +
          '" fill="' + (name ? "#17213a" : "#aab3c5") + '">' + esc(name || "—") + "</text>");
        if (c > 0) {
          var a = centres[c - 1][i * 2], z = centres[c - 1][i * 2 + 1], x0 = colX[c - 1] + boxW, x1 = colX[c];
          var mid = (x0 + x1) / 2;
          out.push('<path d="M' + x0 + " " + a + "H" + mid + "V" + z + "H" + x0 + "M" + mid + " " + cy + "H" + x1 + '" fill="none" stroke="#b8c2d6" stroke-width="3"/>');
        }
      });
    });
    out.push("</svg>");
    return out.join("");
  }

  // The programme as POST /hub/screen takes it.
  function programme(list, on, title, sub, interval) {
    return {
      on: on, title: title, sub: sub, interval: interval,
      items: list.map(function (b) { return { k: b.k, label: b.label, mat: b.mat, at: b.at, svg: svg(b, title) }; })
    };
  }

  // Changes one result: decides the next open final, or flips the first class's final when all
  // are decided. Returns the class that changed; its `at` moves to now, so its slide travels again.
  function changeOne(list) {
    var b = list.filter(function (x) { return x.fin === null; })[0] || list[0];
    b.fin = b.fin === null ? 0 : 1 - b.fin;
    b.at = new Date().toISOString();
    return b;
  }

  return { sample: sample, svg: svg, programme: programme, changeOne: changeOne, rounds: rounds };
})();
