// Starts the application once every screen has registered itself.
window.KVL.start();
