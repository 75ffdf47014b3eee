document.getElementById("root").textContent = "sample app";
