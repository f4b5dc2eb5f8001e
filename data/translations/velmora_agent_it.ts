<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="it" sourcelanguage="en">
<context>
    <name>agent</name>
    <message>
        <source>Online</source>
        <extracomment>Tray tooltip after the product name while the service link is up</extracomment>
        <translation>Connesso</translation>
    </message>
    <message>
        <source>Offline</source>
        <extracomment>Tray tooltip after the product name while the service link is down</extracomment>
        <translation>Disconnesso</translation>
    </message>
    <message>
        <source>About</source>
        <extracomment>The one entry of the tray icon&apos;s context menu</extracomment>
        <translation>Informazioni</translation>
    </message>
    <message>
        <source>Show the message to confirm</source>
        <extracomment>Tray menu entry, present while a message waits for the user to confirm reading it</extracomment>
        <translation>Mostra il messaggio da confermare</translation>
    </message>
</context>
<context>
    <name>appl_about</name>
    <message>
        <source>About</source>
        <extracomment>Title of the About window</extracomment>
        <translation>Informazioni</translation>
    </message>
    <message>
        <source>Name</source>
        <extracomment>Label before the product name</extracomment>
        <translation>Nome</translation>
    </message>
    <message>
        <source>Version</source>
        <extracomment>Label before the version number</extracomment>
        <translation>Versione</translation>
    </message>
</context>
<context>
    <name>msgDialog</name>
    <message>
        <source>Error</source>
        <extracomment>Title of a service message of level error</extracomment>
        <translation>Errore</translation>
    </message>
    <message>
        <source>Warning</source>
        <extracomment>Title of a service message of level warning</extracomment>
        <translation>Avviso</translation>
    </message>
    <message>
        <source>Information</source>
        <extracomment>Title of any other service message</extracomment>
        <translation>Informazione</translation>
    </message>
    <message>
        <source>I have read this</source>
        <extracomment>Button of a message that asks the user to confirm reading it</extracomment>
        <translation>Ho letto questo messaggio</translation>
    </message>
    <message numerus="yes">
        <source>%n more message(s) after this one</source>
        <extracomment>Line under a message while others wait behind it; %n is their number</extracomment>
        <translation>
            <numerusform>%n altro messaggio dopo questo</numerusform>
            <numerusform>altri %n messaggi dopo questo</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>notify</name>
    <message>
        <source>Your session will end soon</source>
        <extracomment>Title of the desktop notification shown when the idle limit is close</extracomment>
        <translation>La sessione terminerà a breve</translation>
    </message>
    <message>
        <source>Session time almost over</source>
        <extracomment>Title of the desktop notification shown when the maximum session length is close</extracomment>
        <translation>Tempo di sessione quasi esaurito</translation>
    </message>
    <message>
        <source>No more time</source>
        <extracomment>Title of the notice shown when the request for more time was refused; the body is the service&apos;s reason</extracomment>
        <translation>Nessun tempo in più</translation>
    </message>
    <message>
        <source>You have been inactive for too long. Your session will end at %1 (%2) unless you resume working. Save your work.</source>
        <extracomment>Body of the idle notification; %1 is the end time (HH:MM), %2 the time until then (&quot;in 5 minutes&quot;)</extracomment>
        <translation>Sei inattivo da troppo tempo. La sessione terminerà alle %1 (%2) se non riprendi a lavorare. Salva il tuo lavoro.</translation>
    </message>
    <message>
        <source>Your session reaches its maximum length and will end at %1 (%2). Save your work now.</source>
        <extracomment>Body of the session notification; %1 is the end time (HH:MM), %2 the time until then (&quot;in 5 minutes&quot;)</extracomment>
        <translation>La sessione raggiunge la durata massima e terminerà alle %1 (%2). Salva ora il tuo lavoro.</translation>
    </message>
    <message numerus="yes">
        <source>%n more minute(s)</source>
        <extracomment>Label of the action and button that ask for more time; %n is the number of minutes</extracomment>
        <translation>
            <numerusform>%n minuto in più</numerusform>
            <numerusform>%n minuti in più</numerusform>
        </translation>
    </message>
    <message>
        <source>Screen lock</source>
        <extracomment>Title of the desktop notification shown shortly before the idle session is locked</extracomment>
        <translation>Blocco dello schermo</translation>
    </message>
    <message>
        <source>The screen will be locked in %1 seconds.</source>
        <extracomment>Body of the notification before the idle lock; %1 is a number of seconds</extracomment>
        <translation>Lo schermo verrà bloccato tra %1 secondi.</translation>
    </message>
    <message>
        <source>A session locked for more than %1 minutes is ended; unsaved work is lost.</source>
        <extracomment>Added to the lock notification when a locked session has a limit; %1 is a number of minutes</extracomment>
        <translation>Una sessione bloccata per più di %1 minuti viene chiusa; il lavoro non salvato va perso.</translation>
    </message>
    <message>
        <source>Locked session will end</source>
        <extracomment>Title of the desktop notification before a session locked too long is ended</extracomment>
        <translation>La sessione bloccata sta per terminare</translation>
    </message>
    <message>
        <source>This session has been locked for a long time and will end at %1 (%2) unless it is unlocked. Unsaved work will be lost.</source>
        <extracomment>Body of that notification; %1 is the end time (HH:MM), %2 the time left</extracomment>
        <translation>Questa sessione è bloccata da molto tempo e terminerà alle %1 (%2) se non viene sbloccata. Il lavoro non salvato andrà perso.</translation>
    </message>
</context>
<context>
    <name>countdown</name>
    <message>
        <source>You have been inactive: your session ends in %1 s. Unsaved work will be lost. Move the mouse or press a key to stay.</source>
        <extracomment>Countdown window of the idle limit; %1 is the seconds left</extracomment>
        <translation>Sei stato inattivo: la sessione termina tra %1 s. Il lavoro non salvato andrà perso. Muovi il mouse o premi un tasto per restare.</translation>
    </message>
    <message>
        <source>Your session ends in %1 s. Unsaved work will be lost.</source>
        <extracomment>Countdown window of the maximum session; %1 is the seconds left</extracomment>
        <translation>La sessione termina tra %1 s. Il lavoro non salvato andrà perso.</translation>
    </message>
    <message>
        <source>This session has been locked too long: it ends in %1 s. Unsaved work will be lost. Unlock it to stay.</source>
        <extracomment>Countdown window of the locked limit; %1 is the seconds left</extracomment>
        <translation>Questa sessione è bloccata da troppo tempo: termina tra %1 s. Il lavoro non salvato andrà perso. Sbloccala per restare.</translation>
    </message>
</context>
<context>
    <name>time</name>
    <message numerus="yes">
        <source>in %n minute(s)</source>
        <extracomment>Time until an end, two minutes or more; %n is the number of minutes</extracomment>
        <translation>
            <numerusform>tra %n minuto</numerusform>
            <numerusform>tra %n minuti</numerusform>
        </translation>
    </message>
    <message>
        <source>in %1 min %2 s</source>
        <extracomment>Time until an end under two minutes; %1 minutes, %2 seconds</extracomment>
        <translation>tra %1 min %2 s</translation>
    </message>
    <message numerus="yes">
        <source>in %n second(s)</source>
        <extracomment>Time until an end under one minute; %n is the number of seconds</extracomment>
        <translation>
            <numerusform>tra %n secondo</numerusform>
            <numerusform>tra %n secondi</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>notice</name>
    <message>
        <source>This session will be logged off at %1 (%2) for a planned logoff. Save your work.</source>
        <extracomment>Warning of a planned logoff; %1 is its time (HH:MM), %2 the time until then (&quot;in 10 minutes&quot;)</extracomment>
        <translation>Questa sessione verrà chiusa alle %1 (%2) per una disconnessione pianificata. Salva il tuo lavoro.</translation>
    </message>
    <message>
        <source>The planned logoff at %1 is cancelled.</source>
        <extracomment>A planned logoff was cancelled; %1 is its time (HH:MM)</extracomment>
        <translation>La disconnessione pianificata delle %1 è annullata.</translation>
    </message>
    <message>
        <source>The computer will restart at %1 (%2): this session will be logged off then. Save your work.</source>
        <extracomment>Warning of the machine's scheduled restart; %1 is its time (HH:MM), %2 the time until then (&quot;in 10 minutes&quot;)</extracomment>
        <translation>Il computer verrà riavviato alle %1 (%2): questa sessione verrà allora disconnessa. Salva il tuo lavoro.</translation>
    </message>
    <message>
        <source>The computer will shut down at %1 (%2): this session will be logged off then. Save your work.</source>
        <extracomment>Warning of the machine's scheduled shutdown (power off); %1 is its time (HH:MM), %2 the time until then (&quot;in 10 minutes&quot;)</extracomment>
        <translation>Il computer verrà spento alle %1 (%2): questa sessione verrà allora disconnessa. Salva il tuo lavoro.</translation>
    </message>
    <message>
        <source>The restart of the computer at %1 is cancelled.</source>
        <extracomment>The machine's scheduled restart was cancelled; %1 is its time (HH:MM)</extracomment>
        <translation>Il riavvio del computer delle %1 è annullato.</translation>
    </message>
    <message>
        <source>The shutdown of the computer at %1 is cancelled.</source>
        <extracomment>The machine's scheduled shutdown was cancelled; %1 is its time (HH:MM)</extracomment>
        <translation>Lo spegnimento del computer delle %1 è annullato.</translation>
    </message>
    <message>
        <source>Extending the session is not allowed on this computer.</source>
        <extracomment>Why a request for more time was refused</extracomment>
        <translation>Su questo computer non è consentito prolungare la sessione.</translation>
    </message>
    <message>
        <source>This session has no maximum length.</source>
        <extracomment>Why a request for more time was refused</extracomment>
        <translation>Questa sessione non ha una durata massima.</translation>
    </message>
    <message>
        <source>No more extensions are left for this session.</source>
        <extracomment>Why a request for more time was refused</extracomment>
        <translation>Non sono rimaste altre proroghe per questa sessione.</translation>
    </message>
    <message>
        <source>The service cannot tell which login session this is, so it cannot extend it.</source>
        <extracomment>Why a request for more time was refused</extracomment>
        <translation>Il servizio non riesce a identificare questa sessione di accesso, quindi non può prolungarla.</translation>
    </message>
    <message>
        <source>The service cannot keep more time just now; try again later.</source>
        <extracomment>Why a request for more time was refused</extracomment>
        <translation>Il servizio non può registrare altro tempo in questo momento; riprova più tardi.</translation>
    </message>
</context>
</TS>
