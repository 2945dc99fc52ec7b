<?php
// A redirect with two cookies.
setcookie("first", "one");
setcookie("second", "two");
header("Location: /next.php", true, 302);
echo "moved";
