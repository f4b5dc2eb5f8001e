<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fr" sourcelanguage="en">
<context>
    <name>agent</name>
    <message>
        <source>Online</source>
        <extracomment>Tray tooltip after the product name while the service link is up</extracomment>
        <translation>Connecté</translation>
    </message>
    <message>
        <source>Offline</source>
        <extracomment>Tray tooltip after the product name while the service link is down</extracomment>
        <translation>Déconnecté</translation>
    </message>
    <message>
        <source>About</source>
        <extracomment>The one entry of the tray icon&apos;s context menu</extracomment>
        <translation>À propos</translation>
    </message>
    <message>
        <source>Show the message to confirm</source>
        <extracomment>Tray menu entry, present while a message waits for the user to confirm reading it</extracomment>
        <translation>Afficher le message à confirmer</translation>
    </message>
</context>
<context>
    <name>appl_about</name>
    <message>
        <source>About</source>
        <extracomment>Title of the About window</extracomment>
        <translation>À propos</translation>
    </message>
    <message>
        <source>Name</source>
        <extracomment>Label before the product name</extracomment>
        <translation>Nom</translation>
    </message>
    <message>
        <source>Version</source>
        <extracomment>Label before the version number</extracomment>
        <translation>Version</translation>
    </message>
</context>
<context>
    <name>msgDialog</name>
    <message>
        <source>Error</source>
        <extracomment>Title of a service message of level error</extracomment>
        <translation>Erreur</translation>
    </message>
    <message>
        <source>Warning</source>
        <extracomment>Title of a service message of level warning</extracomment>
        <translation>Avertissement</translation>
    </message>
    <message>
        <source>Information</source>
        <extracomment>Title of any other service message</extracomment>
        <translation>Information</translation>
    </message>
    <message>
        <source>I have read this</source>
        <extracomment>Button of a message that asks the user to confirm reading it</extracomment>
        <translation>J&apos;ai lu ce message</translation>
    </message>
    <message numerus="yes">
        <source>%n more message(s) after this one</source>
        <extracomment>Line under a message while others wait behind it; %n is their number</extracomment>
        <translation>
            <numerusform>%n autre message après celui-ci</numerusform>
            <numerusform>%n autres messages après celui-ci</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>notify</name>
    <message>
        <source>Your session will end soon</source>
        <extracomment>Title of the desktop notification shown when the idle limit is close</extracomment>
        <translation>Votre session va bientôt se terminer</translation>
    </message>
    <message>
        <source>Session time almost over</source>
        <extracomment>Title of the desktop notification shown when the maximum session length is close</extracomment>
        <translation>Durée de session presque écoulée</translation>
    </message>
    <message>
        <source>No more time</source>
        <extracomment>Title of the notice shown when the request for more time was refused; the body is the service&apos;s reason</extracomment>
        <translation>Pas de temps supplémentaire</translation>
    </message>
    <message>
        <source>You have been inactive for too long. Your session will end at %1 (%2) unless you resume working. Save your work.</source>
        <extracomment>Body of the idle notification; %1 is the end time (HH:MM), %2 the time until then (&quot;in 5 minutes&quot;)</extracomment>
        <translation>Vous êtes inactif depuis trop longtemps. Votre session se terminera à %1 (%2) si vous ne reprenez pas le travail. Enregistrez votre travail.</translation>
    </message>
    <message>
        <source>Your session reaches its maximum length and will end at %1 (%2). Save your work now.</source>
        <extracomment>Body of the session notification; %1 is the end time (HH:MM), %2 the time until then (&quot;in 5 minutes&quot;)</extracomment>
        <translation>Votre session atteint sa durée maximale et se terminera à %1 (%2). Enregistrez votre travail maintenant.</translation>
    </message>
    <message numerus="yes">
        <source>%n more minute(s)</source>
        <extracomment>Label of the action and button that ask for more time; %n is the number of minutes</extracomment>
        <translation>
            <numerusform>%n minute de plus</numerusform>
            <numerusform>%n minutes de plus</numerusform>
        </translation>
    </message>
    <message>
        <source>Screen lock</source>
        <extracomment>Title of the desktop notification shown shortly before the idle session is locked</extracomment>
        <translation>Verrouillage de l'écran</translation>
    </message>
    <message>
        <source>The screen will be locked in %1 seconds.</source>
        <extracomment>Body of the notification before the idle lock; %1 is a number of seconds</extracomment>
        <translation>L'écran sera verrouillé dans %1 secondes.</translation>
    </message>
    <message>
        <source>A session locked for more than %1 minutes is ended; unsaved work is lost.</source>
        <extracomment>Added to the lock notification when a locked session has a limit; %1 is a number of minutes</extracomment>
        <translation>Une session verrouillée depuis plus de %1 minutes est fermée ; le travail non enregistré est perdu.</translation>
    </message>
    <message>
        <source>Locked session will end</source>
        <extracomment>Title of the desktop notification before a session locked too long is ended</extracomment>
        <translation>La session verrouillée va se terminer</translation>
    </message>
    <message>
        <source>This session has been locked for a long time and will end at %1 (%2) unless it is unlocked. Unsaved work will be lost.</source>
        <extracomment>Body of that notification; %1 is the end time (HH:MM), %2 the time left</extracomment>
        <translation>Cette session est verrouillée depuis longtemps et se terminera à %1 (%2) si elle n&apos;est pas déverrouillée. Le travail non enregistré sera perdu.</translation>
    </message>
</context>
<context>
    <name>countdown</name>
    <message>
        <source>You have been inactive: your session ends in %1 s. Unsaved work will be lost. Move the mouse or press a key to stay.</source>
        <extracomment>Countdown window of the idle limit; %1 is the seconds left</extracomment>
        <translation>Vous étiez inactif : votre session se termine dans %1 s. Le travail non enregistré sera perdu. Bougez la souris ou appuyez sur une touche pour rester.</translation>
    </message>
    <message>
        <source>Your session ends in %1 s. Unsaved work will be lost.</source>
        <extracomment>Countdown window of the maximum session; %1 is the seconds left</extracomment>
        <translation>Votre session se termine dans %1 s. Le travail non enregistré sera perdu.</translation>
    </message>
    <message>
        <source>This session has been locked too long: it ends in %1 s. Unsaved work will be lost. Unlock it to stay.</source>
        <extracomment>Countdown window of the locked limit; %1 is the seconds left</extracomment>
        <translation>Cette session est verrouillée depuis trop longtemps : elle se termine dans %1 s. Le travail non enregistré sera perdu. Déverrouillez-la pour rester.</translation>
    </message>
</context>
<context>
    <name>time</name>
    <message numerus="yes">
        <source>in %n minute(s)</source>
        <extracomment>Time until an end, two minutes or more; %n is the number of minutes</extracomment>
        <translation>
            <numerusform>dans %n minute</numerusform>
            <numerusform>dans %n minutes</numerusform>
        </translation>
    </message>
    <message>
        <source>in %1 min %2 s</source>
        <extracomment>Time until an end under two minutes; %1 minutes, %2 seconds</extracomment>
        <translation>dans %1 min %2 s</translation>
    </message>
    <message numerus="yes">
        <source>in %n second(s)</source>
        <extracomment>Time until an end under one minute; %n is the number of seconds</extracomment>
        <translation>
            <numerusform>dans %n seconde</numerusform>
            <numerusform>dans %n secondes</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>notice</name>
    <message>
        <source>This session will be logged off at %1 (%2) for a planned logoff. Save your work.</source>
        <extracomment>Warning of a planned logoff; %1 is its time (HH:MM), %2 the time until then (&quot;in 10 minutes&quot;)</extracomment>
        <translation>Cette session sera fermée à %1 (%2) pour une déconnexion planifiée. Enregistrez votre travail.</translation>
    </message>
    <message>
        <source>The planned logoff at %1 is cancelled.</source>
        <extracomment>A planned logoff was cancelled; %1 is its time (HH:MM)</extracomment>
        <translation>La déconnexion planifiée de %1 est annulée.</translation>
    </message>
    <message>
        <source>The computer will restart at %1 (%2): this session will be logged off then. Save your work.</source>
        <extracomment>Warning of the machine's scheduled restart; %1 is its time (HH:MM), %2 the time until then (&quot;in 10 minutes&quot;)</extracomment>
        <translation>L&apos;ordinateur redémarrera à %1 (%2) : cette session sera alors déconnectée. Enregistrez votre travail.</translation>
    </message>
    <message>
        <source>The computer will shut down at %1 (%2): this session will be logged off then. Save your work.</source>
        <extracomment>Warning of the machine's scheduled shutdown (power off); %1 is its time (HH:MM), %2 the time until then (&quot;in 10 minutes&quot;)</extracomment>
        <translation>L&apos;ordinateur s&apos;éteindra à %1 (%2) : cette session sera alors déconnectée. Enregistrez votre travail.</translation>
    </message>
    <message>
        <source>The restart of the computer at %1 is cancelled.</source>
        <extracomment>The machine's scheduled restart was cancelled; %1 is its time (HH:MM)</extracomment>
        <translation>Le redémarrage de l&apos;ordinateur de %1 est annulé.</translation>
    </message>
    <message>
        <source>The shutdown of the computer at %1 is cancelled.</source>
        <extracomment>The machine's scheduled shutdown was cancelled; %1 is its time (HH:MM)</extracomment>
        <translation>L&apos;arrêt de l&apos;ordinateur de %1 est annulé.</translation>
    </message>
    <message>
        <source>Extending the session is not allowed on this computer.</source>
        <extracomment>Why a request for more time was refused</extracomment>
        <translation>La prolongation de la session n&apos;est pas autorisée sur cet ordinateur.</translation>
    </message>
    <message>
        <source>This session has no maximum length.</source>
        <extracomment>Why a request for more time was refused</extracomment>
        <translation>Cette session n&apos;a pas de durée maximale.</translation>
    </message>
    <message>
        <source>No more extensions are left for this session.</source>
        <extracomment>Why a request for more time was refused</extracomment>
        <translation>Il ne reste plus de prolongations pour cette session.</translation>
    </message>
    <message>
        <source>The service cannot tell which login session this is, so it cannot extend it.</source>
        <extracomment>Why a request for more time was refused</extracomment>
        <translation>Le service ne peut pas identifier cette session de connexion et ne peut donc pas la prolonger.</translation>
    </message>
    <message>
        <source>The service cannot keep more time just now; try again later.</source>
        <extracomment>Why a request for more time was refused</extracomment>
        <translation>Le service ne peut pas enregistrer plus de temps pour le moment ; réessayez plus tard.</translation>
    </message>
</context>
</TS>
