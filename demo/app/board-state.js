// The sample app's scoreboard state: what a referee's phone or the secretary posts for a mat and
// what the mat scoreboard draws. The hub never looks inside it (any JSON is a valid state), so
// every reader here tolerates missing or odd members. Format: README.md in this folder. The age
// texts come from i18n.js, loaded before this file.
"use strict";
var BoardState = (function () {
  var MARK = { "X-BV-Hub": "1" }; // the hub's marker header, sent with every request of the sample app

  function side(s) {
    s = s && typeof s === "object" ? s : {};
    var n = function (v) { v = Number(v); return isFinite(v) ? Math.max(0, Math.floor(v)) : 0; };
    return {
      name: typeof s.name === "string" ? s.name : "",
      team: typeof s.team === "string" ? s.team : "",
      score: n(s.score), adv: n(s.adv), pen: n(s.pen)
    };
  }

  // Any posted document becomes a full state; null when it is not one of ours.
  function normalise(d) {
    if (!d || typeof d !== "object" || d.v !== 1) return null;
    var clock = Number(d.clock);
    return {
      v: 1,
      bout: typeof d.bout === "string" ? d.bout : "",
      red: side(d.red), blue: side(d.blue),
      clock: isFinite(clock) && clock >= 0 ? Math.floor(clock) : 0,
      running: d.running === true,
      winner: d.winner === "red" || d.winner === "blue" ? d.winner : ""
    };
  }

  function fresh(bout, red, blue) {
    return { v: 1, bout: bout || "", red: side({ name: red }), blue: side({ name: blue }), clock: 240, running: false, winner: "" };
  }

  function clockText(s) {
    s = Math.max(0, Math.floor(s));
    return Math.floor(s / 60) + ":" + String(s % 60).padStart(2, "0");
  }

  // Seconds left on the clock `ms` milliseconds after the state was posted.
  function clockAfter(st, ms) {
    return st.running ? Math.max(0, st.clock - ms / 1000) : st.clock;
  }

  function ageText(ms) {
    var s = Math.floor(ms / 1000), t = I18N.t;
    if (s < 5) return t("age.now");
    if (s < 60) return t("age.s", s);
    if (s < 3600) return t("age.min", Math.floor(s / 60));
    return t("age.h", Math.floor(s / 3600));
  }

  // Reads an NDJSON response body line by line; onLine gets every parsed record.
  async function readLines(resp, onLine) {
    var reader = resp.body.getReader(), dec = new TextDecoder(), buf = "";
    for (;;) {
      var part = await reader.read();
      if (part.done) return;
      buf += dec.decode(part.value, { stream: true });
      var nl;
      while ((nl = buf.indexOf("\n")) >= 0) {
        var line = buf.slice(0, nl).trim();
        buf = buf.slice(nl + 1);
        if (!line) continue;
        var rec;
        try { rec = JSON.parse(line); } catch (e) { continue; }
        onLine(rec);
      }
    }
  }

  return { MARK: MARK, normalise: normalise, fresh: fresh, clockText: clockText, clockAfter: clockAfter, ageText: ageText, readLines: readLines };
})();
