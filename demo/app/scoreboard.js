// The mat scoreboard: what a television shows after choosing a mat in the hub's TV menu
// (/app/index.html?tv=1&mat=N on the hall port). It follows the mat's live stream, draws the last
// posted state with its age, reconnects by itself, and plays the advert files on an advert test.
"use strict";
function startScoreboard(q) {
  var $ = function (id) { return document.getElementById(id); };
  var mat = parseInt(q.get("mat"), 10);
  var st = null, raw = null, postedAt = 0, lastLine = 0, ctrl = null, attempts = 0, t = I18N.t;
  document.body.className = "tv";
  document.title = t("tv.title", mat || "?");

  if (!(mat >= 1 && mat <= 30)) {
    $("tvIdle").textContent = t("tv.noMat");
    return;
  }
  $("tvMat").textContent = t("tv.mat", mat);

  function setConn(ok) {
    $("tvConn").className = "dot " + (ok ? "on" : "off");
    $("tvConn").title = t(ok ? "tv.connected" : "tv.reconnecting");
    document.body.dataset.conn = ok ? "on" : "off";
  }

  function side(prefix, s, win) {
    $(prefix + "Name").textContent = s.name || t(prefix === "tvRed" ? "red" : "blue");
    $(prefix + "Team").textContent = s.team;
    $(prefix + "Score").textContent = s.score;
    $(prefix + "Adv").textContent = s.adv;
    $(prefix + "Pen").textContent = s.pen;
    $(prefix).classList.toggle("win", win);
  }

  function render() {
    var have = st !== null;
    $("tvBoard").hidden = !have;
    $("tvIdle").hidden = have;
    if (!have) {
      // A state of another format still shows, as text, so nothing posted is hidden.
      $("tvIdle").textContent = raw === null ? t("tv.waiting", mat) : t("tv.raw", mat, JSON.stringify(raw).slice(0, 300));
      return;
    }
    $("tvBout").textContent = st.bout;
    side("tvRed", st.red, st.winner === "red");
    side("tvBlue", st.blue, st.winner === "blue");
    $("tvWinner").textContent = st.winner ? t("winner", st[st.winner].name || t(st.winner)) : "";
    tick();
  }

  function tick() {
    if (postedAt) $("tvAge").textContent = t("tv.updated", BoardState.ageText(Date.now() - postedAt));
    if (st) {
      var left = BoardState.clockAfter(st, Date.now() - postedAt);
      $("tvClock").textContent = BoardState.clockText(left);
      $("tvClock").classList.toggle("running", st.running && left > 0);
    }
  }

  function onRecord(rec) {
    lastLine = Date.now();
    if (rec.event === "state") {
      raw = rec.d === undefined ? null : rec.d;
      st = BoardState.normalise(rec.d);
      postedAt = Date.now() - (Number(rec.ageMs) || 0);
      render();
    } else if (rec.event === "adtest") {
      playAds();
    }
  }

  // On the app port of the hub's own computer there are no board routes: go to the hall port.
  function toHallPort() {
    return fetch("/hub/info", { cache: "no-store", headers: BoardState.MARK }).then(function (r) {
      return r.ok ? r.json() : null;
    }).then(function (d) {
      if (d && d.port) location.replace("http://127.0.0.1:" + d.port + "/app/index.html" + location.search);
    }).catch(function () {});
  }

  async function connect() {
    ctrl = window.AbortController ? new AbortController() : null;
    var status = 0;
    try {
      var resp = await fetch("../board/" + mat + "/json", { cache: "no-store", headers: BoardState.MARK, signal: ctrl && ctrl.signal });
      status = resp.status;
      if (resp.ok && resp.body) {
        attempts = 0;
        setConn(true);
        lastLine = Date.now();
        await BoardState.readLines(resp, onRecord);
      }
    } catch (e) { /* lost: try again below */ }
    setConn(false);
    if (status === 404 && attempts++ === 0) await toHallPort();
    setTimeout(connect, 2000);
  }

  // The hub sends a keepalive every 25 s; a stream silent for a minute is dead: drop it.
  setInterval(function () {
    if (ctrl && document.body.dataset.conn === "on" && Date.now() - lastLine > 60000) ctrl.abort();
  }, 5000);
  setInterval(tick, 1000);

  // Adverts -------------------------------------------------------------------------------
  var adRun = 0;
  function adList(cfg, files) {
    var list = [];
    var have = {};
    (files || []).forEach(function (f) { have[f] = true; });
    var entries = cfg && Array.isArray(cfg.list) ? cfg.list : [];
    entries.forEach(function (e) {
      if (!e || typeof e.id !== "string" || !have[e.id]) return;
      var dur = Number(e.dur) > 0 ? Number(e.dur) : 15;
      list.push({ src: "../board/file/" + encodeURIComponent(e.id), image: e.kind === "image", dur: Math.min(dur, 60) });
    });
    if (!list.length) {
      // Nothing uploaded: the app's own intro videos stand in, so a test always shows something.
      var sport = cfg && cfg.comp && cfg.comp.sport;
      if (sport !== "dranmo") list.push({ src: "intro-korvel.mp4", image: false, dur: 11 });
      if (sport !== "korvel") list.push({ src: "intro-dranmo.mp4", image: false, dur: 11 });
    }
    return list;
  }

  function adStop() {
    var layer = $("tvAd");
    Array.prototype.forEach.call(layer.querySelectorAll("video"), function (v) { v.pause(); v.removeAttribute("src"); v.load(); });
    layer.innerHTML = "";
    layer.hidden = true;
    delete layer.dataset.src;
  }

  function playAds() {
    var run = ++adRun;
    fetch("../board/ads.json", { cache: "no-store", headers: BoardState.MARK }).then(function (r) {
      return r.ok ? r.json() : { cfg: null, files: [] };
    }).catch(function () { return { cfg: null, files: [] }; }).then(function (d) {
      if (run !== adRun) return;
      var list = adList(d.cfg, d.files), i = 0, timer = 0;
      var next = function () {
        clearTimeout(timer);
        if (run !== adRun) return;
        if (i >= list.length) { adStop(); return; }
        var item = list[i++];
        var layer = $("tvAd");
        adStop();
        layer.hidden = false;
        layer.dataset.src = item.src;
        var el;
        if (item.image) {
          el = document.createElement("img");
          el.alt = "";
        } else {
          el = document.createElement("video");
          el.muted = true; el.autoplay = true; el.playsInline = true;
          el.onended = next;
        }
        el.onerror = next;
        el.src = item.src;
        layer.appendChild(el);
        timer = setTimeout(next, (item.dur + 1) * 1000);
      };
      next();
    });
  }

  setConn(false);
  render();
  connect();
}
