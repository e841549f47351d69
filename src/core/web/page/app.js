// The page of velsor-busd: live values from the event stream, the last hour,
// the history and the yields from the recordings, the day files. Everything
// comes from the service that serves the page; nothing else is fetched.
(function () {
    'use strict';

    const temperatures = [
        { key: 'TSA', label: 'Kollektor (TSA)', color: '#d9480f' },
        { key: 'TW', label: 'Speicher (TW)', color: '#1971c2' },
        { key: 'TSV', label: 'Solarvorlauf (TSV)', color: '#f08c00' },
        { key: 'TAM', label: 'Außen (TAM)', color: '#2f9e44' },
        { key: 'TSE', label: 'Solarrücklauf (TSE)', color: '#7048e8' },
    ];

    const monthNames = ['Januar', 'Februar', 'März', 'April', 'Mai', 'Juni', 'Juli', 'August',
        'September', 'Oktober', 'November', 'Dezember'];
    const monthShort = ['Jan', 'Feb', 'Mär', 'Apr', 'Mai', 'Jun', 'Jul', 'Aug', 'Sep', 'Okt',
        'Nov', 'Dez'];
    const dayShort = ['So', 'Mo', 'Di', 'Mi', 'Do', 'Fr', 'Sa'];

    const $ = (id) => document.getElementById(id);
    const pad = (n) => String(n).padStart(2, '0');

    const formats = {};
    function number(value, digits) {
        if (value === null || value === undefined || Number.isNaN(value))
            return '–';
        if (!formats[digits])
            formats[digits] = new Intl.NumberFormat('de-DE',
                { minimumFractionDigits: digits, maximumFractionDigits: digits });
        return formats[digits].format(value);
    }

    // The service's clock against this browser's, from the Date header of its
    // answers: the age of the last packet is counted on the service's time.
    let clockOffsetMs = 0;
    const serverNow = () => Date.now() + clockOffsetMs;
    function noteServerDate(response) {
        const date = Date.parse(response.headers.get('Date') || '');
        // The header counts whole seconds: a smaller difference is its
        // rounding, not the clocks'.
        if (!Number.isNaN(date))
            clockOffsetMs = Math.abs(date - Date.now()) > 2000 ? date - Date.now() : 0;
    }

    async function getJson(url, headers) {
        const response = await fetch(url, { headers: headers || {}, cache: 'no-store' });
        if (!response.ok)
            throw new Error(url + ': ' + response.status);
        noteServerDate(response);
        return response.json();
    }

    // ---- Time axes in German ----

    function timeLabels(u, splits, axisIdx, space, incr) {
        const day = 86400;
        return splits.map((t) => {
            const d = new Date(t * 1000);
            if (incr >= 28 * day)
                return d.getMonth() === 0 ? monthShort[0] + ' ' + d.getFullYear()
                                          : monthShort[d.getMonth()];
            if (incr >= day)
                return pad(d.getDate()) + '.' + pad(d.getMonth() + 1) + '.';
            if (d.getHours() === 0 && d.getMinutes() === 0 && d.getSeconds() === 0)
                return dayShort[d.getDay()] + ' ' + pad(d.getDate()) + '.' + pad(d.getMonth() + 1) + '.';
            // Ticks seconds apart (a few minutes shown) each get their second,
            // or many would read the same minute. The rows come a second
            // apart: ticks between seconds keep their line, not a label.
            if (t % 1 !== 0)
                return '';
            const minute = pad(d.getHours()) + ':' + pad(d.getMinutes());
            return incr % 60 !== 0 ? minute + ':' + pad(d.getSeconds()) : minute;
        });
    }

    function cursorTime(u, t) {
        if (t === null || t === undefined)
            return '–';
        const d = new Date(t * 1000);
        return pad(d.getDate()) + '.' + pad(d.getMonth() + 1) + '.' + d.getFullYear() + ' ' +
            pad(d.getHours()) + ':' + pad(d.getMinutes());
    }

    // Small ranges have ticks at fractions: they get a decimal, so that two
    // ticks never read the same.
    function tickLabels(u, splits, axisIdx, space, incr) {
        let digits = 0;
        while (digits < 3 && Math.abs(Math.round(incr * 10 ** digits) - incr * 10 ** digits) > 1e-6)
            ++digits;
        return splits.map((v) => number(v, digits));
    }

    function unitValue(unit, digits) {
        return (u, v) => (v === null || v === undefined ? '–' : number(v, digits) + ' ' + unit);
    }

    // ---- Chart sizes follow their boxes ----

    const charts = [];
    function chartSize(el, height) {
        const width = Math.max(200, Math.floor(el.clientWidth));
        return { width: width, height: height || (width < 500 ? 220 : 300) };
    }
    function place(u, el, height) {
        charts.push({ u: u, el: el, height: height });
        return u;
    }

    // Without a cursor over the chart (always so on a phone, which has no
    // hover) the legend shows each line's newest value instead of a row of
    // "–", and the time of the newest of them.
    function newestIndex(values) {
        for (let i = values.length - 1; i >= 0; --i)
            if (values[i] !== null && values[i] !== undefined)
                return i;
        return null;
    }
    function showNewest(u) {
        if (u.cursor.idx !== null && u.cursor.idx !== undefined)
            return;
        const idxs = u.data.map((values) => newestIndex(values));
        const newest = idxs.slice(1).filter((i) => i !== null);
        idxs[0] = newest.length ? Math.max(...newest) : null;
        u.setLegend({ idxs: idxs }, false);
    }
    const legendHooks = { setData: [showNewest], setLegend: [showNewest] };

    // A run of rows that falls into one bucket, between gaps, has no
    // neighbour to draw a line to: it is drawn as a point.
    function lonePoints(u, seriesIdx) {
        const values = u.data[seriesIdx];
        const lone = [];
        const gap = (i) => i < 0 || i >= values.length || values[i] === null || values[i] === undefined;
        for (let i = 0; i < values.length; ++i)
            if (!gap(i) && gap(i - 1) && gap(i + 1))
                lone.push(i);
        return lone.length ? lone : null;
    }
    let resizeTimer = 0;
    function resizeCharts() {
        clearTimeout(resizeTimer);
        resizeTimer = setTimeout(() => {
            for (const c of charts)
                c.u.setSize(chartSize(c.el, c.height));
        }, 100);
    }
    window.addEventListener('resize', resizeCharts);

    function temperatureSeries(withFlow) {
        const series = [{ label: 'Zeit', value: cursorTime }];
        for (const t of temperatures)
            series.push({ label: t.label, stroke: t.color, width: 1.5, scale: '°C',
                value: unitValue('°C', 1),
                points: { show: false, size: 6, fill: t.color, filter: lonePoints } });
        if (withFlow) {
            series.push({ label: 'Volumenstrom', stroke: '#0c8599', width: 1, scale: 'aux',
                dash: [4, 3], show: false, value: unitValue('l/min', 1) });
            series.push({ label: 'PWM', stroke: '#868e96', width: 1, scale: 'aux',
                dash: [2, 3], show: false, value: unitValue('%', 0) });
        }
        return series;
    }

    function temperatureAxes(withFlow) {
        const axes = [
            { values: timeLabels, space: 60 },
            { scale: '°C', label: '°C', values: tickLabels, size: 46 },
        ];
        if (withFlow)
            axes.push({ scale: 'aux', side: 1, grid: { show: false }, label: 'l/min · %',
                values: tickLabels, size: 46 });
        return axes;
    }

    // ---- Tiles ----

    const tiles = {};
    for (const tile of document.querySelectorAll('.tile[data-key]'))
        tiles[tile.dataset.key] = tile.querySelector('b');
    const tileDigits = { TSA: 1, TW: 1, TSV: 1, TAM: 1, TSE: 1, FLOW: 1, PWM: 0, EnergyDay: 0,
        EnergyTotal: 0 };

    let lastPacketMs = NaN;

    function showAge() {
        const el = $('age');
        if (Number.isNaN(lastPacketMs)) {
            el.textContent = '–';
            return;
        }
        let s = Math.max(0, Math.floor((serverNow() - lastPacketMs) / 1000));
        if (s < 120)
            el.textContent = 'vor ' + s + ' s';
        else if (s < 7200)
            el.textContent = 'vor ' + Math.floor(s / 60) + ' min';
        else if (s < 2 * 86400)
            el.textContent = 'vor ' + Math.floor(s / 3600) + ' h';
        else
            el.textContent = 'vor ' + Math.floor(s / 86400) + ' Tagen';
    }
    setInterval(showAge, 1000);

    function showAlarms(alarms) {
        const box = $('alarms');
        if (!Array.isArray(alarms) || alarms.length === 0) {
            box.hidden = true;
            return;
        }
        const list = $('alarm-list');
        list.replaceChildren();
        // Oldest first, as they came.
        const when = (a) => {
            const t = Date.parse(a.since || '');
            return Number.isNaN(t) ? Infinity : t;
        };
        const ordered = alarms.slice().sort((a, b) => when(a) - when(b));
        for (const a of ordered) {
            const li = document.createElement('li');
            li.textContent = a.text || a.rule;
            const since = Date.parse(a.since || '');
            if (!Number.isNaN(since)) {
                const d = new Date(since);
                const when = document.createElement('span');
                when.className = 'since';
                when.textContent = ' seit ' + pad(d.getDate()) + '.' + pad(d.getMonth() + 1) + '. ' +
                    pad(d.getHours()) + ':' + pad(d.getMinutes());
                li.appendChild(when);
            }
            list.appendChild(li);
        }
        box.hidden = false;
    }

    // The push to the central store: a line only while it lags.
    function showPush(push) {
        const line = $('push-lag');
        if (!push || !push.lagging) {
            line.hidden = true;
            return;
        }
        const s = push.lagSeconds;
        const behind = s < 3600 ? Math.floor(s / 60) + ' min'
            : s < 86400 ? Math.floor(s / 3600) + ' h ' + Math.floor(s % 3600 / 60) + ' min'
                : Math.floor(s / 86400) + ' Tage';
        line.textContent = 'Übertragung zur Zentrale ' + behind + ' im Rückstand' +
            (push.up ? ' – wird nachgeholt' : ' – sie nimmt gerade nichts an; wird später nachgeholt');
        line.hidden = false;
    }

    function showLive(live) {
        for (const key in tiles)
            tiles[key].textContent = number(live[key], tileDigits[key]);

        const status = $('status');
        const code = live.ErrorCode;
        status.textContent = live.Status === null || live.Status === undefined ? '–' : live.Status;
        // The tile is the controller's word. Its "Ok" is not the monitor's:
        // while an alarm of the monitor stands, the tile is not green.
        const alarmed = Array.isArray(live.Alarms) && live.Alarms.length > 0;
        $('status-tile').classList.toggle('problem', typeof code === 'number' && code !== 0);
        $('status-tile').classList.toggle('alarmed', alarmed);
        $('status-note').hidden = !alarmed;
        $('status-tile').title = typeof code === 'number' ? 'Fehlercode des Reglers ' + code : '';

        const online = live.Bus === 'online';
        const bus = $('bus');
        bus.textContent = online ? 'Bus online' : 'Bus offline';
        bus.className = 'badge ' + (online ? 'online' : 'offline');
        document.body.classList.toggle('stale', !online);

        $('clock').textContent = live.ControllerTime || '–';
        $('good').textContent = live.GoodPackets === undefined || live.GoodPackets === null ? '–'
                                                                               : live.GoodPackets;
        $('badcount').textContent = live.BadPackets === undefined || live.BadPackets === null ? '–'
                                                                                : live.BadPackets;
        lastPacketMs = live.LastGoodPacket ? Date.parse(live.LastGoodPacket) : NaN;
        showAge();
        showAlarms(live.Alarms);
        if ('HistoryIntake' in live)
            showIntake(live.HistoryIntake);
        showPush(live.Push);
        noteTodaysYield(live.EnergyDay);
    }

    // ---- The last hour: filled from the history, grown from the events ----

    const liveEl = $('live-chart');
    const liveSpan = 3600;
    let liveData = [[], [], [], [], [], []];
    const liveChart = place(new uPlot({
        ...chartSize(liveEl),
        series: temperatureSeries(false),
        axes: temperatureAxes(false),
        scales: { x: { time: true } },
        cursor: { drag: { x: false, y: false } },
        legend: { live: true },
        hooks: legendHooks,
    }, liveData, liveEl), liveEl);

    function trimLive() {
        const oldest = liveData[0].length ? liveData[0][liveData[0].length - 1] - liveSpan : 0;
        let cut = 0;
        while (cut < liveData[0].length && liveData[0][cut] < oldest)
            ++cut;
        if (cut > 0)
            liveData = liveData.map((column) => column.slice(cut));
    }

    async function fillLive() {
        const to = Math.floor(serverNow() / 1000);
        // 15 s buckets: the events add every second from here on.
        const h = await getJson('/api/history?from=' + (to - liveSpan) + '&to=' + to + '&points=240');
        const fresh = [h.time.slice()];
        for (const t of temperatures)
            fresh.push(h[t.key] ? h[t.key].mean.slice() : h.time.map(() => null));
        // The chart starts where the values do, and grows to the hour.
        let first = 0;
        while (first < fresh[0].length && fresh.every((column, c) => c === 0 || column[first] === null))
            ++first;
        for (let c = 0; c < fresh.length; ++c)
            fresh[c] = fresh[c].slice(first);
        // Events that came while the history was on its way stay.
        const last = fresh[0].length ? fresh[0][fresh[0].length - 1] : -Infinity;
        for (let i = 0; i < liveData[0].length; ++i) {
            if (liveData[0][i] > last)
                for (let c = 0; c < fresh.length; ++c)
                    fresh[c].push(liveData[c][i]);
        }
        liveData = fresh;
        trimLive();
        liveChart.setData(liveData);
    }

    function addLivePoint(live) {
        const t = Date.parse(live.LastGoodPacket || '') / 1000;
        if (Number.isNaN(t))
            return;
        const n = liveData[0].length;
        if (n && t <= liveData[0][n - 1])
            return;
        liveData[0].push(t);
        temperatures.forEach((s, i) => liveData[i + 1].push(live[s.key] === undefined ? null
                                                                                    : live[s.key]));
        trimLive();
        liveChart.setData(liveData);
    }

    // ---- History ----

    const historyEl = $('history-chart');
    const history = { range: 'day', anchor: new Date(), from: 0, to: 0, zoomed: false, seq: 0 };

    // The day is the calendar day; week, month and year are the last 7 days,
    // 30 days and 12 months up to the anchor's day, so that they are never
    // empty on a Monday or on the 4th of January. ‹ and › step by the span.
    const spanDays = { week: 7, month: 30 };
    const dayText = (d) => pad(d.getDate()) + '.' + pad(d.getMonth() + 1) + '.' + d.getFullYear();

    function periodOf(range, anchor) {
        const d = new Date(anchor.getFullYear(), anchor.getMonth(), anchor.getDate());
        let start;
        let end;
        let label;
        if (range === 'day') {
            start = d;
            end = new Date(d.getFullYear(), d.getMonth(), d.getDate() + 1);
            label = dayShort[d.getDay()] + ', ' + d.getDate() + '. ' + monthNames[d.getMonth()] + ' ' +
                d.getFullYear();
        } else if (range in spanDays) {
            end = new Date(d.getFullYear(), d.getMonth(), d.getDate() + 1);
            start = new Date(d.getFullYear(), d.getMonth(), d.getDate() + 1 - spanDays[range]);
            label = dayText(start) + ' – ' + dayText(d);
        } else {
            end = new Date(d.getFullYear(), d.getMonth() + 1, 1);
            start = new Date(d.getFullYear(), d.getMonth() - 11, 1);
            label = monthNames[start.getMonth()] + ' ' + start.getFullYear() + ' – ' +
                monthNames[d.getMonth()] + ' ' + d.getFullYear();
        }
        return { from: start.getTime() / 1000, to: end.getTime() / 1000, label: label };
    }

    function shiftAnchor(range, anchor, step) {
        const a = new Date(anchor);
        if (range === 'day')
            a.setDate(a.getDate() + step);
        else if (range in spanDays)
            a.setDate(a.getDate() + spanDays[range] * step);
        else
            a.setMonth(a.getMonth() + 12 * step, 1);
        return a;
    }

    let historyChart = null;
    function zoomHook(u) {
        if (u.select.width < 4)
            return;
        const from = Math.floor(u.posToVal(u.select.left, 'x'));
        const to = Math.ceil(u.posToVal(u.select.left + u.select.width, 'x'));
        u.setSelect({ left: 0, top: 0, width: 0, height: 0 }, false);
        loadHistory(from, to, true);
    }

    function makeHistoryChart(data) {
        historyChart = place(new uPlot({
            ...chartSize(historyEl),
            series: temperatureSeries(true),
            axes: temperatureAxes(true),
            scales: { x: { time: true } },
            cursor: { drag: { x: true, y: false, setScale: false } },
            hooks: { setSelect: [zoomHook], ...legendHooks },
        }, data, historyEl), historyEl);
        historyChart.over.addEventListener('dblclick', () => showHistory());
    }

    async function loadHistory(from, to, zoomed) {
        const seq = ++history.seq;
        // A point every third pixel draws a day, a week or a year as finely
        // as the eye sees it and keeps the page light on a phone; a zoom
        // asks for a point a pixel.
        const width = historyChart ? historyChart.bbox.width / devicePixelRatio
                                   : historyEl.clientWidth - 100;
        const points = Math.max(100, Math.min(1000, Math.round(zoomed ? width : width / 3)));
        const h = await getJson('/api/history?from=' + from + '&to=' + to + '&points=' + points);
        if (seq !== history.seq)
            return;
        const data = [h.time];
        for (const key of ['TSA', 'TW', 'TSV', 'TAM', 'TSE', 'FLOW', 'PWM'])
            data.push(h[key] ? h[key].mean : h.time.map(() => null));
        history.from = from;
        history.to = to;
        history.zoomed = zoomed;
        $('history-reset').hidden = !zoomed;
        if (!historyChart)
            makeHistoryChart(data);
        else
            historyChart.setData(data, false);
        historyChart.setScale('x', { min: from, max: to });
    }

    function showHistory() {
        const p = periodOf(history.range, history.anchor);
        $('history-label').textContent = p.label;
        return loadHistory(p.from, p.to, false).catch(report);
    }

    for (const button of document.querySelectorAll('#history-controls button')) {
        button.addEventListener('click', () => {
            for (const b of document.querySelectorAll('#history-controls button'))
                b.classList.toggle('on', b === button);
            history.range = button.dataset.range;
            history.anchor = new Date(serverNow());
            showHistory();
        });
    }
    $('history-prev').addEventListener('click', () => {
        history.anchor = shiftAnchor(history.range, history.anchor, -1);
        showHistory();
    });
    $('history-next').addEventListener('click', () => {
        history.anchor = shiftAnchor(history.range, history.anchor, 1);
        showHistory();
    });
    $('history-reset').addEventListener('click', () => showHistory());

    // ---- Yields ----

    let yields = { days: [], months: [] };
    const yieldView = { month: null, year: null };

    function barChart(el, label, xLabel, xValues) {
        return place(new uPlot({
            ...chartSize(el, 200),
            series: [
                { label: xLabel, value: (u, v) => (v === null || v === undefined ? '–' : xValues(v)) },
                { label: label, stroke: '#e67700', fill: '#fab005b0', width: 1, scale: 'kWh',
                  paths: uPlot.paths.bars({ size: [0.7, 40] }), points: { show: false },
                  value: unitValue('kWh', 1) },
            ],
            scales: { x: { time: false }, kWh: { range: (u, min, max) => [0, Math.max(1, max * 1.1)] } },
            axes: [
                { values: (u, s) => s.map((v) => (Number.isInteger(v) ? xValues(v) : '')), space: 24 },
                { scale: 'kWh', label: 'kWh', values: tickLabels, size: 46 },
            ],
            cursor: { drag: { x: false, y: false } },
            hooks: legendHooks,
        }, [[], []], el), el, 200);
    }
    const daysChart = barChart($('days-chart'), 'Tagesertrag', 'Tag', (v) => String(v));
    const monthsChart = barChart($('months-chart'), 'Monatsertrag', 'Monat', (v) => monthShort[v - 1] || '');

    function fillTable(body, rows) {
        body.replaceChildren();
        for (const [name, kWh] of rows) {
            const tr = document.createElement('tr');
            const th = document.createElement('td');
            const td = document.createElement('td');
            th.textContent = name;
            td.textContent = number(kWh, 1);
            tr.append(th, td);
            body.appendChild(tr);
        }
    }

    function showYields() {
        const [year, month] = yieldView.month;
        $('month-label').textContent = monthNames[month - 1] + ' ' + year;
        const days = new Date(year, month, 0).getDate();
        const prefix = year + '-' + pad(month) + '-';
        const byDay = new Map();
        for (const d of yields.days)
            if (d.date.startsWith(prefix))
                byDay.set(Number(d.date.slice(8, 10)), d.kWh);
        const x = [];
        const y = [];
        let sum = 0;
        for (let i = 1; i <= days; ++i) {
            x.push(i);
            y.push(byDay.has(i) ? byDay.get(i) : null);
            sum += byDay.get(i) || 0;
        }
        fillTable($('days-table'), x.filter((d, i) => y[i] !== null).map((d) =>
            [pad(d) + '.' + pad(month) + '.' + year, byDay.get(d)]));
        $('month-sum').textContent = byDay.size ? 'Summe ' + number(sum, 1) + ' kWh' : 'keine Daten';
        daysChart.setData([x, y]);
        daysChart.setScale('x', { min: 0.5, max: days + 0.5 });

        $('year-label').textContent = String(yieldView.year);
        const byMonth = new Map();
        for (const m of yields.months)
            if (m.month.startsWith(yieldView.year + '-'))
                byMonth.set(Number(m.month.slice(5, 7)), m.kWh);
        const mx = [];
        const my = [];
        let yearSum = 0;
        for (let i = 1; i <= 12; ++i) {
            mx.push(i);
            my.push(byMonth.has(i) ? byMonth.get(i) : null);
            yearSum += byMonth.get(i) || 0;
        }
        fillTable($('months-table'), mx.filter((m, i) => my[i] !== null).map((m) =>
            [monthNames[m - 1] + ' ' + yieldView.year, byMonth.get(m)]));
        $('year-sum').textContent = byMonth.size ? 'Summe ' + number(yearSum, 1) + ' kWh'
                                                 : 'keine Daten';
        monthsChart.setData([mx, my]);
        monthsChart.setScale('x', { min: 0.5, max: 12.5 });
    }

    // Today's yield is the day's energy so far: it grows with the events
    // instead of waiting for the next reading of the recordings.
    function noteTodaysYield(kWh) {
        if (typeof kWh !== 'number' || !yieldView.month)
            return;
        const now = new Date(serverNow());
        const date = now.getFullYear() + '-' + pad(now.getMonth() + 1) + '-' + pad(now.getDate());
        const month = date.slice(0, 7);
        let day = yields.days.find((d) => d.date === date);
        if (day && day.kWh === kWh)
            return;
        const before = day ? day.kWh : 0;
        if (!day) {
            day = { date: date, kWh: kWh };
            yields.days.push(day);
        }
        day.kWh = kWh;
        let total = yields.months.find((m) => m.month === month);
        if (!total) {
            total = { month: month, kWh: 0 };
            yields.months.push(total);
        }
        total.kWh += kWh - before;
        showYields();
    }

    async function loadYields() {
        yields = await getJson('/api/yields');
        if (!yieldView.month) {
            const now = new Date(serverNow());
            yieldView.month = [now.getFullYear(), now.getMonth() + 1];
            yieldView.year = now.getFullYear();
        }
        showYields();
    }

    function stepMonth(step) {
        let [year, month] = yieldView.month;
        month += step;
        if (month < 1) {
            month = 12;
            --year;
        } else if (month > 12) {
            month = 1;
            ++year;
        }
        yieldView.month = [year, month];
        showYields();
    }
    $('month-prev').addEventListener('click', () => stepMonth(-1));
    $('month-next').addEventListener('click', () => stepMonth(1));
    $('year-prev').addEventListener('click', () => {
        --yieldView.year;
        showYields();
    });
    $('year-next').addEventListener('click', () => {
        ++yieldView.year;
        showYields();
    });

    // ---- Day files ----

    function size(bytes) {
        if (bytes < 1024)
            return bytes + ' B';
        if (bytes < 1024 * 1024)
            return number(bytes / 1024, 0) + ' KiB';
        return number(bytes / 1024 / 1024, 1) + ' MiB';
    }

    async function loadFiles() {
        const answer = await getJson('/files/', { Accept: 'application/json' });
        const list = $('files');
        list.replaceChildren();
        const files = answer.files || [];
        if (files.length === 0) {
            const li = document.createElement('li');
            li.className = 'empty';
            li.textContent = 'Keine Tagesdateien';
            list.appendChild(li);
        }
        for (const f of files) {
            const li = document.createElement('li');
            const a = document.createElement('a');
            a.href = '/files/' + encodeURIComponent(f.name);
            a.textContent = f.name;
            const info = document.createElement('span');
            info.className = 'info';
            info.textContent = size(f.size);
            li.append(a, info);
            list.appendChild(li);
        }
    }

    // Years of day files make a long list: it is fetched when opened.
    const filesOpen = () => $('files-box').open;
    $('files-box').addEventListener('toggle', () => {
        if (filesOpen())
            loadFiles().catch(report);
    });

    // ---- Taking in older day files: only /api/live says how far it is ----

    let intakeTimer = 0;
    function showIntake(percent) {
        const line = $('intake');
        const running = typeof percent === 'number';
        clearTimeout(intakeTimer);
        if (running) {
            line.textContent = 'Verlauf wird eingelesen … ' + percent + ' %';
            intakeTimer = setTimeout(() => getJson('/api/live').then(showLive).catch(report), 5000);
        } else if (!line.hidden) {
            // Done: what was read meanwhile shows now.
            showHistory();
            loadYields().catch(report);
        }
        line.hidden = !running;
    }

    // ---- Live: the event stream, and picking up after the service restarts ----

    function report(error) {
        console.warn(error && error.message ? error.message : error);
    }

    function loadAll() {
        return Promise.allSettled([
            getJson('/api/live').then(showLive),
            fillLive(),
            showHistory(),
            loadYields(),
            filesOpen() ? loadFiles() : null,
        ]).then((results) => {
            const failed = results.find((r) => r.status === 'rejected');
            if (failed)
                throw failed.reason;
        });
    }

    let events = null;
    let lost = false;
    let retry = 0;

    function connect() {
        events = new EventSource('/api/events');
        events.addEventListener('open', () => {
            $('offline').hidden = true;
            if (lost) {
                // What happened while the service was away: fetch it anew.
                lost = false;
                loadAll().catch(report);
            }
        });
        events.addEventListener('live', (e) => {
            let live;
            try {
                live = JSON.parse(e.data);
            } catch (error) {
                report(error);
                return;
            }
            showLive(live);
            addLivePoint(live);
        });
        events.addEventListener('error', () => {
            lost = true;
            $('offline').hidden = false;
            $('bus').textContent = 'Dienst nicht erreichbar';
            $('bus').className = 'badge offline';
            // The browser retries a dropped stream itself; one it gave up on
            // (an error answer while the service starts) is opened anew here.
            if (events.readyState === EventSource.CLOSED) {
                clearTimeout(retry);
                retry = setTimeout(connect, 3000);
            }
        });
    }

    // The day changes under a page left open: the new day's file, yield and
    // history come without a reload.
    setInterval(() => {
        loadYields().catch(report);
        if (filesOpen())
            loadFiles().catch(report);
        if (!history.zoomed && history.to > serverNow() / 1000 - 86400 * 366)
            showHistory();
    }, 5 * 60 * 1000);

    resizeCharts();
    loadAll().catch(report).finally(connect);
})();
