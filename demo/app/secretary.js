// The chief secretary's page: the hub's status at a glance and one control for each thing the
// hub does. Every request goes to the hub on this computer (the app port, /hub/...) and carries
// the marker header; the hub refuses its operations without it.
"use strict";
function startSecretary() {
  var $ = function (id) { return document.getElementById(id); };
  var info = null;          // the last status record
  var grants = {};          // mat number -> keys granted by this page, newest last
  var uploads = [];         // advert files uploaded by this page: {id, name, kind}
  var slides = Brackets.sample();
  var screenOn = true, screenPosted = false, whoFilled = false;

  function hub(op, opts) {
    opts = opts || {};
    var headers = { "X-BV-Hub": "1" };
    if (opts.type) headers["Content-Type"] = opts.type;
    return fetch("/hub/" + op + (opts.query || ""), {
      method: opts.method || "POST", headers: headers, body: opts.body, cache: "no-store"
    }).then(function (r) {
      return r.text().then(function (t) {
        var d = null;
        try { d = JSON.parse(t); } catch (e) { d = t; }
        if (!r.ok) throw new Error(r.status + " " + (d && d.err ? d.err : String(t).trim()));
        return d;
      });
    });
  }
  var json = function (v) { return { body: JSON.stringify(v), type: "application/json" }; };
  function say(id, text, bad) { var el = $(id); el.textContent = text; el.className = "out" + (bad ? " bad" : ""); }
  function set(id, text) { $(id).textContent = text; }
  function link(url) {
    var a = document.createElement("a");
    a.href = url; a.target = "_blank"; a.rel = "noopener"; a.className = "addr"; a.textContent = url;
    return a;
  }

  // Hall addresses the devices use: the status record's, best first; this computer as a last resort.
  function hallBases() {
    if (!info) return [];
    var ips = info.ips && info.ips.length ? info.ips : ["127.0.0.1"];
    return ips.map(function (ip) { return "http://" + ip + ":" + info.port; });
  }

  function fmtUp(s) {
    var h = Math.floor(s / 3600), m = Math.floor(s % 3600 / 60), sec = s % 60;
    return (h ? h + " h " : "") + (h || m ? m + " min " : "") + sec + " s";
  }
  function fmtWho(w) {
    if (!w || !w.role) return "not set";
    return (w.role === "mat" ? "mat " + w.mat + " laptop" : "chief secretary") + (w.name ? " — " + w.name : "");
  }

  // Status ----------------------------------------------------------------------------------
  function render(d) {
    info = d;
    set("lan", d.lan ? "serving" : "not serving");
    $("lan").className = d.lan ? "ok" : "bad";
    set("port", d.port);
    set("ver", d.ver);
    set("up", fmtUp(d.up));
    set("subs", d.subs);
    set("screens", d.screens);
    set("screenVer", d.screenVer);
    set("apk", d.apk ? d.apk.length : "none");
    set("who", fmtWho(d.who));
    set("auto", d.autostart ? "on" : "off");
    $("auto").className = d.autostart ? "ok" : "muted";
    $("autoBtn").textContent = d.autostart ? "Switch off" : "Switch on";

    var ul = $("ips");
    ul.innerHTML = "";
    if (!d.ips || !d.ips.length) {
      var none = document.createElement("li");
      none.textContent = "No hall address found: join the hall's Wi-Fi or network.";
      none.className = "bad";
      ul.appendChild(none);
    }
    (d.ips || []).forEach(function (ip, i) {
      var base = "http://" + ip + ":" + d.port;
      var li = document.createElement("li");
      li.className = "ip";
      var b = document.createElement("b");
      b.textContent = ip + (i === 0 ? " (best)" : "");
      li.appendChild(b);
      li.appendChild(document.createElement("br"));
      li.appendChild(document.createTextNode("phone page "));
      li.appendChild(link(base + "/"));
      li.appendChild(document.createElement("br"));
      var small = document.createElement("span");
      small.className = "note";
      small.textContent = "TV menu " + base + "/tv · hall screen " + base + "/screen?tv=1";
      li.appendChild(small);
      ul.appendChild(li);
    });

    var tb = $("boards");
    tb.innerHTML = "";
    (d.boards || []).forEach(function (m) {
      var tr = document.createElement("tr");
      tr.dataset.mat = m.n;
      [m.n, m.state ? "posted" : "none", m.age >= 0 ? fmtUp(m.age) + " ago" : "—", m.subs].forEach(function (v) {
        var td = document.createElement("td");
        td.textContent = v;
        tr.appendChild(td);
      });
      tb.appendChild(tr);
    });
    if (!tb.children.length) tb.innerHTML = '<tr><td colspan="4" class="muted">No mat has a state or a screen yet.</td></tr>';

    var dn = d.brdDeny || {};
    set("deny", dn.n ? dn.n + " refused; last on mat " + dn.mat + ", " + fmtUp(Math.max(0, dn.ago)) + " ago" : "none");
    $("deny").className = dn.n ? "bad" : "";

    var scr = hallBases()[0];
    if (scr) { $("scrLink").innerHTML = ""; $("scrLink").appendChild(link(scr + "/screen")); }
    if (!whoFilled) {
      whoFilled = true;
      $("whoRole").value = d.who && d.who.role || "";
      if (d.who && d.who.mat) $("whoMat").value = d.who.mat;
      $("whoName").value = d.who && d.who.name || "";
    }
    showKey();
  }

  function poll() {
    fetch("/hub/info", { cache: "no-store", headers: { "X-BV-Hub": "1" } }).then(function (r) {
      if (!r.ok) throw new Error("HTTP " + r.status);
      return r.json();
    }).then(function (d) {
      $("err").style.display = "none";
      render(d);
    }).catch(function (e) {
      var el = $("err");
      el.style.display = "block";
      el.textContent = "The hub on this computer does not answer (" + e.message + "). This page works only at the app address the hub printed, on the computer that runs it.";
    });
  }

  // Identity, autostart, other hubs, quit ---------------------------------------------------
  $("whoBtn").onclick = function () {
    var w = { role: $("whoRole").value, mat: parseInt($("whoMat").value, 10) || 0, name: $("whoName").value };
    hub("who", json(w)).then(function (d) { say("whoOut", "Saved: " + fmtWho(d)); poll(); })
      .catch(function (e) { say("whoOut", "Not saved: " + e.message, true); });
  };

  $("autoBtn").onclick = function () {
    var want = !(info && info.autostart);
    hub("autostart", { query: "?on=" + (want ? "1" : "0") }).then(function (d) {
      say("autoOut", d.err ? "Could not switch: " + d.err : "Autostart is " + (d.autostart ? "on" : "off") + ".", !!d.err);
      poll();
    }).catch(function (e) { say("autoOut", e.message, true); });
  };

  $("findBtn").onclick = function () {
    say("findOut", "Searching the hall network…");
    $("hubs").innerHTML = "";
    hub("find", { method: "GET" }).then(function (d) {
      var hubs = d.hubs || [];
      say("findOut", hubs.length ? hubs.length + " found" : "No other hub answered.");
      hubs.forEach(function (h) {
        var li = document.createElement("li");
        li.className = "hub";
        li.appendChild(link(h + "/"));
        var who = document.createElement("span");
        who.className = "muted";
        li.appendChild(document.createTextNode(" "));
        li.appendChild(who);
        $("hubs").appendChild(li);
        // Its identity, from its own ping reply (the hall port allows cross-origin reads).
        fetch(h + "/hub/ping", { cache: "no-store", headers: { "X-BV-Hub": "1" } }).then(function (r) { return r.json(); })
          .then(function (p) { who.textContent = fmtWho(p); }).catch(function () {});
      });
    }).catch(function (e) { say("findOut", e.message, true); });
  };

  $("quitBtn").onclick = function () {
    if (!confirm("Quit the hub? Phones, televisions and the hall screen lose it until it starts again.")) return;
    hub("quit").then(function () { say("quitOut", "The hub is ending. Start it again with bash scripts/run.sh."); })
      .catch(function (e) { say("quitOut", e.message, true); });
  };

  // Hall screen -----------------------------------------------------------------------------
  function drawSlides() {
    var box = $("slides");
    box.innerHTML = "";
    slides.forEach(function (b) {
      var div = document.createElement("div");
      div.title = b.label;
      div.innerHTML = Brackets.svg(b, $("scrTitle").value); // our own markup, names escaped inside
      box.appendChild(div);
    });
  }

  function postScreen(what) {
    var p = Brackets.programme(slides, screenOn, $("scrTitle").value, $("scrSub").value, parseInt($("scrInt").value, 10) || 12);
    return hub("screen", json(p)).then(function (d) {
      screenPosted = true;
      $("scrToggle").textContent = screenOn ? "Switch off" : "Switch on";
      say("scrOut", what + ": version " + d.ver + ", " + d.changed + " slide(s) sent again, " + d.screens + " screen(s) watching.");
      drawSlides();
      poll();
    }).catch(function (e) { say("scrOut", what + " failed: " + e.message, true); });
  }
  $("scrPost").onclick = function () { screenOn = true; postScreen("Programme posted"); };
  $("scrChange").onclick = function () {
    var b = Brackets.changeOne(slides);
    var r = Brackets.rounds(b);
    postScreen(b.label + ": " + r[3][0] + " wins the final");
  };
  $("scrToggle").onclick = function () {
    screenOn = !(screenOn && screenPosted);
    postScreen(screenOn ? "Hall screen on" : "Hall screen off");
  };

  // Mat keys and states ---------------------------------------------------------------------
  var KEY_CHARS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
  function newKey() {
    var b = new Uint8Array(24), s = "";
    crypto.getRandomValues(b);
    for (var i = 0; i < b.length; i++) s += KEY_CHARS[b[i] & 63]; // 64 characters: no bias
    return s;
  }
  function mat() { var n = parseInt($("matN").value, 10); return n >= 1 && n <= 30 ? n : 0; }

  // The hub forgets a key 10 minutes after its last grant: renew all of ours well before that.
  function grantAll() { return hub("boardkeys", json({ keys: grants })); }
  setInterval(function () { if (Object.keys(grants).length) grantAll().catch(function () {}); }, 4 * 60 * 1000);

  function showKey() {
    var n = mat(), box = $("keyInfo");
    var keys = grants[n];
    if (!n || !keys || !info) return;
    var key = keys[keys.length - 1];
    box.innerHTML = "";
    var p = document.createElement("div");
    p.innerHTML = "Key of mat " + n + ": <code></code>";
    p.querySelector("code").textContent = key;
    box.appendChild(p);
    hallBases().forEach(function (base, i) {
      var d = document.createElement("div");
      d.className = "refaddr";
      d.appendChild(document.createTextNode((i ? "or " : "Referee's phone: ")));
      d.appendChild(link(base + "/app/referee.html?mat=" + n + "&k=" + encodeURIComponent(key)));
      box.appendChild(d);
    });
    var tv = hallBases()[0];
    if (tv) {
      var t = document.createElement("div");
      t.appendChild(document.createTextNode("Scoreboard television: "));
      t.appendChild(link(tv + "/app/index.html?tv=1&mat=" + n));
      box.appendChild(t);
    }
  }
  $("matN").oninput = showKey;

  $("keyBtn").onclick = function () {
    var n = mat();
    if (!n) { say("stateOut", "A mat is a number from 1 to 30.", true); return; }
    var keys = (grants[n] || []).concat(newKey()).slice(-4);
    grants[n] = keys;
    grantAll().then(function (d) { showKey(); say("stateOut", "Key granted; " + d.mats + " mat(s) hold keys."); })
      .catch(function (e) { say("stateOut", "Key not granted: " + e.message, true); });
  };

  $("stateBtn").onclick = function () {
    var n = mat();
    if (!n) { say("stateOut", "A mat is a number from 1 to 30.", true); return; }
    var st = BoardState.fresh("Mat " + n + " · sample bout", $("redName").value, $("blueName").value);
    st.red.score = parseInt($("redScore").value, 10) || 0;
    st.blue.score = parseInt($("blueScore").value, 10) || 0;
    hub("board", { query: "?mat=" + n, body: JSON.stringify(st), type: "application/json" }).then(function () {
      say("stateOut", "Mat " + n + ": " + st.red.score + " – " + st.blue.score + " posted.");
      poll();
    }).catch(function (e) { say("stateOut", "Not posted: " + e.message, true); });
  };

  // Adverts ---------------------------------------------------------------------------------
  function adId(name) {
    var base = name.replace(/\.[^.]*$/, "").replace(/[^A-Za-z0-9_-]+/g, "-").replace(/^-+|-+$/g, "").slice(0, 40) || "file";
    var id = "ad-" + base, i = 2;
    while (uploads.some(function (u) { return u.id === id; })) id = "ad-" + base + "-" + i++;
    return id;
  }
  function drawUploads() {
    var ul = $("adList");
    ul.innerHTML = "";
    uploads.forEach(function (u) {
      var li = document.createElement("li");
      li.innerHTML = "<code></code> <span class=muted></span>";
      li.querySelector("code").textContent = u.id;
      li.querySelector("span").textContent = u.kind + ", " + u.name + ", " + Math.ceil(u.size / 1024) + " KiB";
      ul.appendChild(li);
    });
  }
  function adConfig() {
    var dur = parseInt($("adDur").value, 10) || 6;
    var mats = Object.keys(grants).length ? Math.max.apply(null, Object.keys(grants).map(Number)) : 4;
    var sport = $("adSport").value;
    return {
      comp: { id: "sample-open", name: "Brimvale Open (sample)", sport: sport || undefined },
      lang: "en", mats: mats,
      list: uploads.map(function (u) { return { id: u.id, dur: dur, kind: u.kind, name: u.name }; })
    };
  }

  $("adUp").onclick = async function () {
    var files = Array.prototype.slice.call($("adFiles").files);
    if (!files.length) { say("adOut", "Choose video or picture files first.", true); return; }
    for (var i = 0; i < files.length; i++) {
      var f = files[i], id = adId(f.name);
      try {
        say("adOut", "Uploading " + f.name + "…");
        await hub("adfile", { query: "?id=" + encodeURIComponent(id), body: f, type: f.type || "application/octet-stream" });
        uploads.push({ id: id, name: f.name, size: f.size, kind: /^image\//.test(f.type) ? "image" : "video" });
      } catch (e) {
        say("adOut", f.name + " not uploaded: " + e.message, true);
        drawUploads();
        return;
      }
    }
    drawUploads();
    say("adOut", files.length + " file(s) uploaded. Post the advert configuration so the screens play them.");
  };

  $("adCfg").onclick = function () {
    hub("ads", json(adConfig())).then(function (d) {
      say("adOut", "Configuration posted; the hub keeps " + (d.have.length ? d.have.join(", ") : "no advert files") + ".");
    }).catch(function (e) { say("adOut", "Not posted: " + e.message, true); });
  };

  $("adTest").onclick = function () {
    hub("adtest").then(function (d) {
      say("adOut", "Advert test sent to " + d.screens + " mat scoreboard(s).");
    }).catch(function (e) { say("adOut", e.message, true); });
  };

  drawSlides();
  poll();
  setInterval(poll, 3000);
}
