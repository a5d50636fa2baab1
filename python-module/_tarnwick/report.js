// The plots of tarnwick's quality-control report: chromatograms of many runs laid over one another
// on canvases, with zoom (drag across, wheel; double-click zooms out), the values of the nearest
// point on hover, and runs hidden and shown from the legend. The chromatogram plots share their
// time axis: zooming one zooms all. Everything the page shows comes from the JSON in the page.
(function () {
  "use strict";
  var data = JSON.parse(document.getElementById("report-data").textContent);
  var NO_VALUE = 0xffff;
  var hidden = {};
  var plots = [];

  function colour(i) {
    return "hsl(" + ((i * 137.508) % 360).toFixed(1) + ", 68%, " + (i % 2 ? 38 : 48) + "%)";
  }

  function bytesOf(text) {
    var raw = atob(text), out = new Uint8Array(raw.length);
    for (var i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
    return new DataView(out.buffer);
  }

  // A trace as {t: minutes, v: values}, from its points or from its buckets.
  function decode(trace) {
    var t = [], v = [], i, view;
    if (trace.t !== undefined) {
      var times = bytesOf(trace.t), values = bytesOf(trace.v), n = times.byteLength / 4;
      for (i = 0; i < n; i++) {
        t.push(times.getFloat32(i * 4, true) / 60);
        v.push(values.getFloat32(i * 4, true));
      }
    } else {
      view = bytesOf(trace.q);
      var count = view.byteLength / 2, width = (trace.t1 - trace.t0) / count;
      for (i = 0; i < count; i++) {
        var q = view.getUint16(i * 2, true);
        if (q === NO_VALUE) continue;
        t.push((trace.t0 + (i + 0.5) * width) / 60);
        v.push(trace.base + (q / (NO_VALUE - 1)) * trace.scale);
      }
    }
    return { t: t, v: v };
  }

  function niceStep(span, ticks) {
    var raw = span / ticks, power = Math.pow(10, Math.floor(Math.log10(raw))), f = raw / power;
    return (f < 1.5 ? 1 : f < 3.5 ? 2 : f < 7.5 ? 5 : 10) * power;
  }

  function format(value) {
    var a = Math.abs(value);
    if (a !== 0 && (a >= 1e5 || a < 1e-2)) return value.toExponential(2);
    return Number(value.toPrecision(4)).toString();
  }

  function Plot(container, series, yLabel, shared) {
    this.container = container;
    this.series = series;
    this.yLabel = yLabel;
    this.shared = shared;
    this.canvas = document.createElement("canvas");
    this.tip = document.createElement("div");
    this.tip.className = "tip";
    container.appendChild(this.canvas);
    container.appendChild(this.tip);
    var lo = Infinity, hi = -Infinity;
    series.forEach(function (s) {
      if (s.t.length) {
        lo = Math.min(lo, s.t[0]);
        hi = Math.max(hi, s.t[s.t.length - 1]);
      }
    });
    if (!(hi > lo)) {
      lo = 0;
      hi = 1;
    }
    this.full = [lo, hi];
    this.view = [lo, hi];
    this.drag = null;
    this.hover = null;
    this.listen();
  }

  Plot.prototype.margin = { left: 64, right: 12, top: 10, bottom: 34 };

  Plot.prototype.setView = function (lo, hi, fromLink) {
    if (!(hi > lo)) return;
    this.view = [Math.max(lo, this.full[0] - (this.full[1] - this.full[0])), hi];
    if (this.shared && !fromLink)
      plots.forEach(function (p) {
        if (p !== this && p.shared) p.setView(lo, hi, true);
      }, this);
    this.draw();
  };

  Plot.prototype.toX = function (t) {
    var m = this.margin, w = this.width - m.left - m.right;
    return m.left + ((t - this.view[0]) / (this.view[1] - this.view[0])) * w;
  };

  Plot.prototype.fromX = function (x) {
    var m = this.margin, w = this.width - m.left - m.right;
    return this.view[0] + ((x - m.left) / w) * (this.view[1] - this.view[0]);
  };

  Plot.prototype.draw = function () {
    var dpr = window.devicePixelRatio || 1, m = this.margin;
    this.width = this.container.clientWidth || 800;
    this.height = 280;
    this.canvas.width = Math.round(this.width * dpr);
    this.canvas.height = Math.round(this.height * dpr);
    this.canvas.style.width = this.width + "px";
    this.canvas.style.height = this.height + "px";
    var g = this.canvas.getContext("2d");
    g.setTransform(dpr, 0, 0, dpr, 0, 0);
    g.clearRect(0, 0, this.width, this.height);
    var lo = this.view[0], hi = this.view[1], top = 0;
    this.series.forEach(function (s) {
      if (hidden[s.run]) return;
      for (var i = 0; i < s.t.length; i++) if (s.t[i] >= lo && s.t[i] <= hi && s.v[i] > top) top = s.v[i];
    });
    if (!(top > 0)) top = 1;
    top *= 1.05;
    this.top = top;
    var plotW = this.width - m.left - m.right, plotH = this.height - m.top - m.bottom, self = this;
    var toY = function (v) {
      return m.top + plotH - (v / top) * plotH;
    };
    this.toY = toY;
    // Axes and ticks.
    g.strokeStyle = "#999";
    g.fillStyle = "#333";
    g.lineWidth = 1;
    g.font = "11px sans-serif";
    g.beginPath();
    g.moveTo(m.left, m.top);
    g.lineTo(m.left, m.top + plotH);
    g.lineTo(m.left + plotW, m.top + plotH);
    g.stroke();
    var step = niceStep(hi - lo, 8), t;
    g.textAlign = "center";
    for (t = Math.ceil(lo / step) * step; t <= hi; t += step) {
      var x = this.toX(t);
      g.fillText(format(t), x, m.top + plotH + 14);
      g.fillRect(x, m.top + plotH, 1, 4);
    }
    g.fillText("retention time (min)", m.left + plotW / 2, this.height - 4);
    var ystep = niceStep(top, 5);
    g.textAlign = "right";
    for (var y = 0; y <= top; y += ystep) {
      g.fillText(format(y), m.left - 6, toY(y) + 4);
      g.fillRect(m.left - 4, toY(y), 4, 1);
    }
    g.save();
    g.translate(12, m.top + plotH / 2);
    g.rotate(-Math.PI / 2);
    g.textAlign = "center";
    g.fillText(this.yLabel, 0, 0);
    g.restore();
    // The traces, clipped to the plot area.
    g.save();
    g.beginPath();
    g.rect(m.left, m.top, plotW, plotH);
    g.clip();
    g.lineWidth = 1;
    this.series.forEach(function (s) {
      if (hidden[s.run] || !s.t.length) return;
      g.strokeStyle = s.colour;
      g.globalAlpha = self.hover && self.hover.s !== s ? 0.55 : 1;
      g.beginPath();
      var started = false;
      for (var i = 0; i < s.t.length; i++) {
        if (s.t[i] < lo && i + 1 < s.t.length && s.t[i + 1] < lo) continue;
        var px = self.toX(s.t[i]), py = toY(s.v[i]);
        if (started) g.lineTo(px, py);
        else g.moveTo(px, py);
        started = true;
        if (s.t[i] > hi) break;
      }
      g.stroke();
    });
    g.globalAlpha = 1;
    if (this.drag && this.drag.now !== undefined) {
      g.fillStyle = "rgba(60, 110, 200, 0.15)";
      var a = Math.min(this.drag.from, this.drag.now), b = Math.max(this.drag.from, this.drag.now);
      g.fillRect(a, m.top, b - a, plotH);
    }
    if (this.hover) {
      var h = this.hover;
      g.fillStyle = h.s.colour;
      g.beginPath();
      g.arc(this.toX(h.s.t[h.i]), toY(h.s.v[h.i]), 4, 0, 2 * Math.PI);
      g.fill();
    }
    g.restore();
  };

  // Of the runs shown, the point nearest the pointer in time whose trace passes closest to it.
  Plot.prototype.nearest = function (x, y) {
    var m = this.margin, best = null, bestD = Infinity, self = this;
    if (x < m.left || x > this.width - m.right || y < m.top || y > this.height - m.bottom) return null;
    this.series.forEach(function (s) {
      if (hidden[s.run] || !s.t.length) return;
      var t = self.fromX(x), lo = 0, hi = s.t.length - 1;
      while (lo < hi) {
        var mid = (lo + hi) >> 1;
        if (s.t[mid] < t) lo = mid + 1;
        else hi = mid;
      }
      if (lo > 0 && Math.abs(s.t[lo - 1] - t) < Math.abs(s.t[lo] - t)) lo -= 1;
      var d = Math.abs(self.toY(s.v[lo]) - y);
      if (d < bestD) {
        bestD = d;
        best = { s: s, i: lo };
      }
    });
    return best;
  };

  Plot.prototype.listen = function () {
    var self = this, c = this.canvas;
    function at(e) {
      var r = c.getBoundingClientRect();
      return [e.clientX - r.left, e.clientY - r.top];
    }
    c.addEventListener("mousedown", function (e) {
      self.drag = { from: at(e)[0] };
      e.preventDefault();
    });
    c.addEventListener("mousemove", function (e) {
      var p = at(e);
      if (self.drag) {
        self.drag.now = p[0];
        self.draw();
        return;
      }
      self.hover = self.nearest(p[0], p[1]);
      if (self.hover) {
        var s = self.hover.s, i = self.hover.i;
        self.tip.textContent = s.name + ": " + format(s.v[i]) + " at " + s.t[i].toFixed(3) + " min";
        self.tip.style.left = Math.min(p[0] + 14, self.width - 220) + "px";
        self.tip.style.top = Math.max(p[1] - 28, 0) + "px";
        self.tip.style.display = "block";
      } else {
        self.tip.style.display = "none";
      }
      self.draw();
    });
    c.addEventListener("mouseleave", function () {
      self.hover = null;
      self.drag = null;
      self.tip.style.display = "none";
      self.draw();
    });
    window.addEventListener("mouseup", function (e) {
      if (!self.drag) return;
      var drag = self.drag;
      self.drag = null;
      if (drag.now !== undefined && Math.abs(drag.now - drag.from) > 4)
        self.setView(self.fromX(Math.min(drag.from, drag.now)), self.fromX(Math.max(drag.from, drag.now)));
      else self.draw();
    });
    c.addEventListener("dblclick", function () {
      self.setView(self.full[0], self.full[1]);
    });
    c.addEventListener(
      "wheel",
      function (e) {
        e.preventDefault();
        var t = self.fromX(at(e)[0]), f = e.deltaY > 0 ? 1.25 : 0.8;
        self.setView(t - (t - self.view[0]) * f, t + (self.view[1] - t) * f);
      },
      { passive: false }
    );
  };

  function seriesOf(pick) {
    var out = [];
    data.runs.forEach(function (run, i) {
      if (run.failed) return;
      var trace = pick(run);
      if (!trace) return;
      var d = decode(trace);
      out.push({ run: i, name: run.name, colour: colour(i), t: d.t, v: d.v });
    });
    return out;
  }

  function add(id, pick, yLabel, shared) {
    var el = document.getElementById(id);
    if (!el) return;
    var p = new Plot(el, seriesOf(pick), yLabel, shared);
    p.id = id;
    plots.push(p);
  }

  add("plot-tic", function (r) { return r.tic; }, "TIC", true);
  add("plot-bpc", function (r) { return r.bpc; }, "base peak intensity", true);
  data.targets.forEach(function (target, k) {
    add("plot-xic-" + k, function (r) { return r.xic[k]; }, "m/z " + target.mz, true);
  });
  data.devices.forEach(function (device, k) {
    add("plot-device-" + k, function (r) { return r.devices[device.key]; }, device.unit || device.title, true);
  });

  function drawAll() {
    plots.forEach(function (p) { p.draw(); });
  }

  // The legend: a run's name hides or shows it everywhere; its table rows dim with it.
  var legend = document.getElementById("legend");
  data.runs.forEach(function (run, i) {
    var item = document.createElement("button");
    item.type = "button";
    item.className = "run" + (run.failed ? " failed" : "");
    item.dataset.run = i;
    var sw = document.createElement("span");
    sw.className = "swatch";
    sw.style.background = colour(i);
    item.appendChild(sw);
    item.appendChild(document.createTextNode(run.name));
    item.addEventListener("click", function () {
      hidden[i] = !hidden[i];
      item.classList.toggle("off", !!hidden[i]);
      document.querySelectorAll('tr[data-run="' + i + '"]').forEach(function (row) {
        row.classList.toggle("off", !!hidden[i]);
      });
      drawAll();
    });
    legend.appendChild(item);
  });
  document.querySelectorAll(".swatch[data-run]").forEach(function (sw) {
    sw.style.background = colour(Number(sw.dataset.run));
  });

  var pending = null;
  window.addEventListener("resize", function () {
    clearTimeout(pending);
    pending = setTimeout(drawAll, 100);
  });
  drawAll();
  window.tarnwickReport = {
    plots: plots.map(function (p) {
      return { id: p.id, traces: p.series.length, points: p.series.reduce(function (n, s) { return n + s.t.length; }, 0) };
    }),
    zoom: function (id, lo, hi) {
      plots.filter(function (p) { return p.id === id; })[0].setView(lo, hi);
    },
    view: function (id) {
      return plots.filter(function (p) { return p.id === id; })[0].view.slice();
    },
  };
  // When the page was drawn, from the start of its navigation (for the benchmark).
  window.tarnwickReport.drawnAt = performance.now();
  document.body.dataset.ready = "yes";
})();
