// The start page of the application: shows the program's name until the library views load.
(function () {
    var root = document.getElementById('app');
    if (!root) return;
    root.className = 'app-ready';
    root.setAttribute('data-started', String(Date.now()));
})();
