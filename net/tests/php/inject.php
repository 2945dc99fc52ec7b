<?php echo "INJECTED\n";
