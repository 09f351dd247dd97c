// Loads the application's modules in the order they are listed.
window.orvaneLoadModules = function (names, done) {
    var index = 0;
    (function next() {
        if (index >= names.length) {
            if (done) done();
            return;
        }
        var script = document.createElement('script');
        script.src = 'js/' + names[index++] + '.js';
        script.onload = next;
        document.head.appendChild(script);
    })();
};
