// Runs before the application so that platform-specific styles apply from the first paint.
(function () {
	if (/Windows/i.test(navigator.userAgent)) {
		document.documentElement.classList.add('platform-windows');
	}
})();
